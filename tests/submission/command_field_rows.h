// Rows of a command record field's write and read-back on a record of its own, for the tests of the
// record view and of the encoders that write through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/system/record_fields.h"

namespace TarnTest {

struct CommandFieldRow {
    const char* name;
    uint32_t sizeWord;
    const SysRecordField* field;
    uint64_t value;
    bool written;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // the bytes the write changes
    uint64_t readBack;
};

// Each row on a record of `recordBytes` bytes of 0xa5 with the row's size word at byte 4: `write(record,
// field, value)` must answer the row's `written`, `read(record, field)` its `readBack`, and the record
// afterwards differs from the pattern in the row's bytes alone.
template <class Write, class Read>
void expectCommandFieldRows(std::span<const CommandFieldRow> rows, size_t recordBytes, Write write, Read read)
{
    for (const CommandFieldRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> record(recordBytes, 0xa5);
        std::memcpy(record.data() + 4, &row.sizeWord, 4);
        std::vector<uint8_t> expected = record;
        for (const auto& [at, b] : row.bytes) expected[at] = b;
        EXPECT_EQ(write(record.data(), *row.field, row.value), row.written);
        EXPECT_EQ(read(record.data(), *row.field), row.readBack);
        EXPECT_EQ(record, expected);
    }
}

}  // namespace TarnTest
