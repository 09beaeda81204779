// The program loader's view of the process: the loaded image holding an address, the program's own
// image, and capturing the return addresses of the calling thread. Tests can name the image of an
// address themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The path of the loaded image that contains the address; nothing when no image does.
std::optional<std::string> SysImagePathContainingAddress(const void* address);
// The path of the program's main executable.
std::string SysMainExecutablePath();
// Up to `capacity` return addresses of the calling thread (the caller's frame first); the count taken.
uint32_t SysCaptureBacktrace(void** frames, uint32_t capacity);

// Tests: an address answered with the given image path (nullopt removes it); clear all of them.
void SysSetImagePathForAddressForTesting(const void* address, std::optional<std::string> path);
void SysClearImagePathsForTesting();
