/*
 * Checks the small programs that send each core to its profile-control configuration, by
 * disassembling the code that the device's loader has written. A fake kernel handler supplies the
 * setting, which is read when the device is created and again when a notification is delivered, so
 * the handler must be in place before either. Each program has one 256-byte block per die, made of
 * 16-byte slots: one branch slot per core, followed by the two configuration sequences.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "device_fixture.h"
#include "isa/quill_disassembler.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"

using namespace TarnTest;

namespace {

// A kernel whose profile-control setting is a per-core table and two configurations.
void serveSetting(DockyardKernelService* kernel, std::vector<uint16_t> table, bool valid, uint16_t word)
{
    // The 72-byte reply holds up to 16 two-byte table entries from offset 8, the valid byte at 40
    // and the configuration word at 48. The captures are by value because the handler runs long
    // after this function has returned.
    kernel->setStructHandler(261, [table, valid, word](const uint8_t*, size_t, uint8_t* out, size_t* outSize) {
        std::memset(out, 0, 72);
        for (size_t i = 0; i < table.size() && i < 16; ++i) std::memcpy(out + 8 + 2 * i, &table[i], 2);
        out[40] = valid ? 1 : 0;
        std::memcpy(out + 48, &word, 2);
        *outSize = 72;
        return kDockyardSuccess;
    });
}

// The instruction text of each 16-byte slot of a block.
std::vector<std::string> slotTexts(const unsigned char* block, uint32_t slots)
{
    // A slot can hold several instructions, so each text may have several lines.
    std::vector<std::string> texts;
    for (uint32_t j = 0; j < slots; ++j) {
        std::string all = Tarn::QuillDisassembler::disassemble(block + 16 * j, 16);
        texts.push_back(all);
    }
    return texts;
}

std::string firstLine(const std::string& s)
{
    // Cuts the listing's offset prefix, so "0000: B_1 ..." becomes "B_1 ...". Without a newline
    // the whole text is taken as the line.
    std::string line = s.substr(0, s.find('\n'));
    return line.substr(line.find(": ") + 2);
}

TEST_F(DeviceTest, ProfileControlProgramsBranchEachCoreToItsConfiguration)
{
    setConfig({{"dieCount", 2}, {"coresPerDie", 4}});
    // First configuration: level 3 with position; second: level 1 with thread control flow.
    serveSetting(kernel.get(), {0x5, 0x2}, true, 0x0907);
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);
    Tarn::USCProfileControlStateLoaderGen1* l = dev->_impl->_profileControlLoader.get();
    ASSERT_TRUE(l->enabled);

    for (int program = 0; program < 2; ++program) {
        SCOPED_TRACE(program);
        const unsigned char* code = l->programCPUAddress(program);
        for (uint32_t block = 0; block < 2; ++block) {
            SCOPED_TRACE(block);
            // Block 0 follows table entry 0x5 and block 1 entry 0x2, one entry for each die.
            const unsigned char* b = code + 256 * block;
            const uint16_t table = block == 0 ? 0x5 : 0x2;
            std::vector<std::string> slots = slotTexts(b, 6);
            // Targets count from the branch's own slot. In block 0, core 0 has its bit set and
            // gets 16 * 4 + 16 = 0x50, which is slot 5; core 1 has not and gets 16 * 3 = 0x30,
            // which from offset 16 is slot 4.
            for (uint32_t core = 0; core < 4; ++core) {
                // Cores named by the table reach sequence 2, one slot further.
                uint64_t target = 16 * (4 - core) + ((table >> core & 1) ? 16 : 0);
                std::ostringstream want;
                want << "B_1 classFlag=0 target=0x" << std::hex << target;
                EXPECT_EQ(firstLine(slots[core]), want.str()) << slots[core];
                EXPECT_NE(slots[core].find("NOP_0"), std::string::npos);
            }
            // Program 1 never emits positions.
            const char* pos = program == 0 ? "1" : "0";
            EXPECT_EQ(firstLine(slots[4]), std::string("SETPROFILECTL_0 uscCliqueTraceLevel=3 uscEmitPosition=") + pos +
                                               " uscEmitThreadControlFlow=0")
                << slots[4];
            EXPECT_EQ(firstLine(slots[5]),
                      "SETPROFILECTL_0 uscCliqueTraceLevel=1 uscEmitPosition=0 uscEmitThreadControlFlow=1")
                << slots[5];
            // The conditional return that ends each sequence.
            const uint16_t ret[4] = {0x0027, 0x0004, 0x0020, 0x0AA5};
            // The return follows the 6-byte SETPROFILECTL directly, hence the offset of 6 within
            // the slot.
            EXPECT_EQ(std::memcmp(b + 16 * 4 + 6, ret, 8), 0);
            EXPECT_EQ(std::memcmp(b + 16 * 5 + 6, ret, 8), 0);
        }
    }

    // A change without a table points every core back at sequence 1 and rewrites sequence 1.
    serveSetting(kernel.get(), {}, false, 0x0001);
    // The new handler was installed first, because delivering the notification makes the loader
    // fetch the setting again.
    kernel->deliverNotification(1, 0);
    EXPECT_FALSE(l->enabled);
    const unsigned char* b = l->programCPUAddress(0);
    // Five slots are enough: four branches and sequence 1, which no longer sets position because
    // the new word asks for level 1 alone.
    std::vector<std::string> slots = slotTexts(b, 5);
    for (uint32_t core = 0; core < 4; ++core) {
        std::ostringstream want;
        want << "B_1 classFlag=0 target=0x" << std::hex << 16 * (4 - core);
        EXPECT_EQ(firstLine(slots[core]), want.str());
    }
    EXPECT_EQ(firstLine(slots[4]), "SETPROFILECTL_0 uscCliqueTraceLevel=1 uscEmitPosition=0 uscEmitThreadControlFlow=0");
}

TEST_F(DeviceTest, ProfileControlTableBitsBeyondTheCoresAreIgnored)
{
    // With two cores only bits 0 and 1 of 0xFFFF matter. The code then fills slots 0 to 3, or 64
    // bytes, and a branch written for a third core would shift or overwrite what follows.
    setConfig({{"dieCount", 1}, {"coresPerDie", 2}});
    serveSetting(kernel.get(), {0xFFFF}, true, 0x0202);
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);
    const unsigned char* b = dev->_impl->_profileControlLoader->programCPUAddress(0);
    // Two slots, two sequences; everything after them stays no-operations.
    for (size_t off = 16 * 4; off < 256; off += 2) {
        uint16_t unit;
        std::memcpy(&unit, b + off, 2);
        ASSERT_EQ(unit, 0x0006) << off;
    }
}

}  // namespace
