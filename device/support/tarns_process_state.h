// Process-wide objects of the driver: made on first use and kept for the life of the process, so no
// destructor frees one at exit while another thread may still be using it. When the framework unloads
// the bundle, though, their only pointers go away with the bundle's image, so they are freed then, in
// the reverse order of their making.
#pragma once

namespace Tarn {

// Registers a deleter run when the bundle unloads (never at process exit).
void registerProcessObject(void (*destroy)(void*), void* object);

// `static auto* s = keepForProcess(new State);`: returns the object, freed when the bundle unloads.
template <class T>
T* keepForProcess(T* object)
{
    registerProcessObject([](void* p) { delete static_cast<T*>(p); }, object);
    return object;
}

// The same for an object the process holds one reference to: released when the bundle unloads.
template <class T>
T* keepReferenceForProcess(T* object)
{
    registerProcessObject([](void* p) { static_cast<T*>(p)->release(); }, object);
    return object;
}

}  // namespace Tarn
