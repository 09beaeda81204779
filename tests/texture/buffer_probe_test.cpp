// The probe of a caller's buffer before a region copy touches exactly the pages its rows use: a page that lies
// wholly between two rows is never touched, a page that any row reaches always is.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "texture/texture.h"

using namespace Tarn;

namespace {

TEST(BufferProbe, TouchesThePagesOfTheRowsOnly)
{
    struct Case {
        const char* name;
        uint64_t pitchMinusPage; // bytes per row minus one page
        bool faults;             // the rows reach the guarded middle page
    };
    const Case cases[] = {
        {"a gap of a whole page holds the guarded page", 64, false},
        {"a gap of more than a page", 64 + 512, false},
        {"a gap one byte short of a page reaches it", 63, true},
    };
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three pages, the middle one guarded; two rows of 64 bytes (16 four-byte texels), the first ending at the
        // guarded page and the second pitch bytes later.
        uint8_t* base = static_cast<uint8_t*>(
            mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base, MAP_FAILED);
        ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
        const uint8_t* rows = base + page - 64;
        const uint64_t pitch = page + c.pitchMinusPage;
        if (c.faults) {
            EXPECT_DEATH(tarnaAssertBufferIsValid(rows, pitch, 0, 4, 16, 2, 1, 1, 1), "");
        } else {
            EXPECT_TRUE(tarnaAssertBufferIsValid(rows, pitch, 0, 4, 16, 2, 1, 1, 1));
        }
        munmap(base, 3 * page);
    }
}

} // namespace
