// The pixel-format table. The columns below list, for each value, the pixel format codes that carry it; every
// code not listed carries 0 (1 for the plane count).
#include "texture/texture_format.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "texture/texture_format_flags.h"

namespace Tarn {

namespace {

// One value and the pixel format codes that carry it. The list is text that forEachCode parses
// while the table is built, and a range in it includes both ends.
struct ColumnSpec {
    uint32_t value;
    const char* codes; // "1, 10-14, 253"
};

// Like ColumnSpec but with two values per row, so the read and write layouts of a code are set
// together and cannot come from different rows.
struct LayoutSpec {
    uint32_t read;
    uint32_t write;
    const char* codes;
};

// Gives one table entry its name. Every code in the list shares that single entry, whose values
// come from the first code listed.
struct NamedCodes {
    const char* codes;
    const char* name;
};

// Sets both formatClass and formatClass2. Unlisted codes also end up with 0, so class 0 alone does
// not show that a code is known; being named in kEntryNames decides that. A class added here gets
// an interchange form only if classHasInterchangeForm accepts it too.
const ColumnSpec kFormatClass[] = {
    {0, "1, 10-14, 253, 261-262"},
    {8, "576-577, 606, 621, 642"},
    {9, "20, 22-26, 250"},
    {10, "30-34"},
    {11, "40"},
    {12, "42, 44"},
    {13, "41"},
    {14, "43"},
    {15, "603-604, 622, 646"},
    {16, "647"},
    {32, "588, 643"},
    {33, "53-55, 252, 255, 260"},
    {34, "578-579, 644"},
    {35, "60, 62-66"},
    {37, "92"},
    {38, "90-91, 94, 554-555, 586-587, 623, 628-629"},
    {39, "93"},
    {40, "70-74, 80-81, 84-85, 300-304"},
    {41, "605, 648"},
    {42, "649"},
    {48, "589, 645"},
    {49, "103-105"},
    {50, "110, 112-116, 313-315"},
    {51, "552-553, 637-641"},
    {52, "630-636"},
    {56, "123-125, 323-325"},
    {58, "580, 583, 600, 618"},
    {59, "581, 584, 601, 619"},
    {60, "582, 585, 602, 620"},
    {61, "570, 573, 597, 615"},
    {62, "571, 574, 598, 616"},
    {63, "572, 575, 599, 617"},
    {64, "240, 501, 521"},
    {65, "241, 562"},
    {66, "500, 520, 540"},
    {67, "502, 522, 541"},
    {68, "503, 523, 542"},
    {69, "504, 524, 563, 590, 607"},
    {70, "505, 525, 543, 564, 591, 608"},
    {71, "506, 526, 544, 565, 592, 609"},
    {72, "507, 527, 545, 566, 593, 610"},
    {73, "508, 528, 546, 567, 594, 611"},
    {74, "509, 529, 547, 568, 595, 612"},
    {75, "510, 530, 548, 569, 596, 613"},
    {76, "550-551, 624-627, 650"},
    {77, "560"},
    {80, "160-161, 164-165"},
    {81, "162-163, 166-167"},
    {88, "180-181"},
    {89, "178-179"},
    {90, "182-183"},
    {91, "170, 172"},
    {92, "174, 176"},
    {96, "186, 204, 222"},
    {97, "187, 205, 223"},
    {98, "188, 206, 224"},
    {99, "189, 207, 225"},
    {100, "190, 208, 226"},
    {101, "192, 210, 228"},
    {102, "193, 211, 229"},
    {103, "194, 212, 230"},
    {104, "195, 213, 231"},
    {105, "196, 214, 232"},
    {106, "197, 215, 233"},
    {107, "198, 216, 234"},
    {108, "199, 217, 235"},
    {109, "200, 218, 236"},
    {110, "185, 203, 221"},
    {111, "191, 209, 227"},
    {116, "130-131"},
    {117, "132-133"},
    {118, "134-135"},
    {119, "140-141"},
    {120, "142-143"},
    {121, "150"},
    {122, "151"},
    {123, "152-153"},
};

// One value feeds three fields: componentType, componentType2 and componentType3. The table
// builder never makes them differ, so a code that needs different values there cannot be expressed
// by this column alone.
const ColumnSpec kComponentType[] = {
    {1, "12, 22, 32, 62, 72, 112, 141, 143, 172, 176, 302"},
    {2, "13, 23, 33, 53, 63, 73, 91, 103, 113, 123, 253, 261-262, 303, 313, 323, 630, 637, 642-650"},
    {3, "14, 24, 34, 54, 64, 74, 104, 114, 124, 304, 314, 324"},
    {4, "25, 55, 65, 92-93, 105, 115, 125, 150-151, 221-236, 252, 255, 260, 315, 325"},
    {5, "550-555, 590-602, 631-632"},
    {6, "26, 66, 116"},
};

// The value is narrowed to uint8_t and also becomes planeBytes[0]. For block-compressed codes it
// is the size of a block, not of a texel: 130, a BC1 format, has 8 here and block shape 2, so 8
// bytes cover 4 by 4 texels. The codes in row 0 have no usable size, so code that divides by this
// field must check for zero first.
const ColumnSpec kBytesPerTexel[] = {
    {0, "508-510, 528-530, 546-548, 567-569, 588-589, 594-596, 611-613, 643, 645, 647, 649"},
    {1, "1, 10-14, 253, 261-262, 500, 502-503, 520, 522-523, 540-542"},
    {2, "20, 22-26, 30-34, 40-44, 240-241, 250, 501, 505-507, 521, 525-527, 543-545, 562, 564-566, 570-577, 580-585, 591-593, 597-604, 606, 608-610, 615-622, 642, 646"},
    {4, "53-55, 60, 62-66, 70-74, 80-81, 84-85, 90-94, 252, 255, 260, 300-304, 504, 524, 550-551, 554-555, 560, 563, 578-579, 586-587, 590, 605, 607, 623-629, 644, 648, 650"},
    {5, "631-634"},
    {8, "103-105, 110, 112-116, 130-131, 140-141, 160-167, 170, 172, 180-183, 313-315, 552-553, 630, 635-641"},
    {16, "123-125, 132-135, 142-143, 150-153, 174, 176, 178-179, 185-200, 203-218, 221-236, 323-325"},
};

// The value is an index into kBlockShapes, so the two tables must change together. Code 196 has
// 12, and kBlockShapes[12] is 10 by 6, which agrees with the entry name ASTC10x6. Codes not listed
// keep index 0, the 1 by 1 shape.
const ColumnSpec kBlockShape[] = {
    {1, "185, 203, 221"},
    {2, "130-135, 140-143, 150-153, 162-163, 166-167, 170, 172, 174, 176, 178-183, 186, 204, 222"},
    {3, "187, 205, 223"},
    {4, "188, 206, 224"},
    {5, "189, 207, 225"},
    {6, "190, 208, 226"},
    {7, "160-161, 164-165, 191, 209, 227"},
    {8, "192, 210, 228"},
    {9, "193, 211, 229"},
    {10, "194, 212, 230"},
    {11, "195, 213, 231"},
    {12, "196, 214, 232"},
    {13, "197, 215, 233"},
    {14, "198, 216, 234"},
    {15, "199, 217, 235"},
    {16, "200, 218, 236"},
};

// Channels are counted independently of planes: 255 has one channel here and still appears in
// kPlaneCount2.
const ColumnSpec kChannelCount[] = {
    {1, "1, 10-14, 20, 22-26, 53-55, 140-141, 170, 172, 250, 252-253, 255, 260-262, 576-577, 588, 603-604, 606, 621-622, 642-643, 646-647"},
    {2, "30-34, 60, 62-66, 103-105, 142-143, 174, 176, 578-579, 589, 605, 644-645, 648-649"},
    {3, "40, 92-93, 150-151, 160-163, 180-181, 240-241, 300-304, 313-315, 323-325, 500-510, 520-530, 540-548, 554-555, 562-575, 580-585, 590-602, 607-613, 615-620"},
    {4, "41-44, 70-74, 80-81, 84-85, 90-91, 94, 110, 112-116, 123-125, 130-135, 152-153, 164-167, 178-179, 182-183, 185-200, 203-218, 221-236, 550-553, 560, 586-587, 623-641, 650"},
};

// Going by the entry names, the value follows the chroma sampling: 1 for 444, 2 for 422 and 3 for
// 420, so 503, 502 and 500 get 1, 2 and 3. Codes 540-548 are listed although their names say RGB,
// while 240 and 241 are not listed and stay 0.
const ColumnSpec kYUVType[] = {
    {1, "503-504, 507, 510, 523-524, 527, 530, 542, 545, 548, 560, 563, 566, 569, 572, 575, 582, 585, 590, 593, 596, 599, 602, 607, 610, 613, 617, 620"},
    {2, "501-502, 506, 509, 521-522, 526, 529, 541, 544, 547, 562, 565, 568, 571, 574, 581, 584, 592, 595, 598, 601, 609, 612, 616, 619"},
    {3, "500, 505, 508, 520, 525, 528, 540, 543, 546, 564, 567, 570, 573, 580, 583, 591, 594, 597, 600, 608, 611, 615, 618"},
};

// Stencil-only codes 253, 261 and 262 are absent and keep 0, so a non-zero depthClass finds
// formats with depth but misses those. Their flag bit in kFlagBits is what sets them apart.
const ColumnSpec kDepthClass[] = {
    {1, "250"},
    {2, "252, 255, 260"},
};

// This is a selector with several values, not a yes or no flag. It is also set for codes whose
// entry names carry pq or hlg, such as 563 with 2 and 607 with 3, so a non-zero value does not by
// itself mean an sRGB name.
const ColumnSpec kGamma[] = {
    {1, "11, 577, 604, 606"},
    {2, "31, 520-530, 563-569, 573-575, 579, 583-585, 590-596"},
    {3, "71, 81, 131, 133, 135, 153, 179, 181, 183, 185-200, 301, 551, 553, 555, 586-587, 607-613, 615-623, 625-629, 632, 634-636, 639-641"},
    {4, "85, 161, 163, 165, 167"},
};

// Fills planeBytes[1], which together with kBytesPerTexel gives code 255 the plane sizes 4 and 1.
// Many two-plane codes, 500 among them, are not listed and keep 0 here, so use planeCount and not
// this size to tell whether a second plane exists.
const ColumnSpec kPlane1Bytes[] = {
    {1, "255, 260, 550-551"},
};

// These seven codes are the same ones that receive bits 4 or 8 in kFlagBits, so a new depth or
// stencil code usually belongs in both tables.
const ColumnSpec kNPOTAlign[] = {
    {5, "250, 252-253, 255, 260-262"},
};

// These values are bit masks and are ORed into flags, unlike the other columns, which assign. 255
// and 260 carry 12, which is bits 4 and 8 together: 4 as on the depth codes 250 and 252, and 8 as
// on the stencil codes 253, 261 and 262.
const ColumnSpec kFlagBits[] = {
    {4, "250, 252"},
    {8, "253, 261-262"},
    {12, "255, 260"},
    {kTextureFormatFlagWideBorder, "11, 31, 71, 81, 85, 301"},
};

// Telemetry class of a pixel format (the index of the device's texture count it raises). Codes not listed count
// nothing. The rows of 1, 10, 11, 70, 71, 80, 81, 250, 252, 253, 255, 260-262, 552-555, 631 and 632 are fixed;
// the others are this table's choice: each format goes to the class its channels name.
const ColumnSpec kTelemetryClass[] = {
    {0, "1, 10-11"},   {1, "30-31"},   {2, "300-301"}, {3, "70-71, 80-81, 84-85"},
    {4, "12"},         {5, "32"},      {6, "302"},     {7, "72"},
    {8, "13"},         {9, "33"},      {10, "303"},    {11, "73"},
    {12, "14"},        {13, "34"},     {14, "304"},    {15, "74"},
    {16, "25"},        {17, "65"},     {18, "315"},    {19, "115"},
    {20, "20"},        {21, "60"},     {23, "110"},
    {24, "22"},        {25, "62"},     {27, "112"},
    {28, "23"},        {29, "63"},     {30, "313"},    {31, "113"},
    {32, "24"},        {33, "64"},     {34, "314"},    {35, "114"},
    {36, "55"},        {37, "105"},    {38, "325"},    {39, "125"},
    {40, "53"},        {41, "103"},    {42, "323"},    {43, "123"},
    {44, "54"},        {45, "104"},    {46, "324"},    {47, "124"},
    {48, "40-44"},     {49, "90-91, 94, 586-587, 623, 628-629"}, {50, "550-551, 624-627, 650"},
    {51, "93"},        {52, "92"},     {53, "252"},    {54, "250"},    {55, "255, 260"},  {56, "253, 261-262"},
    {57, "160-161, 164-165"}, {58, "162-163, 166-167"}, {59, "178-183"}, {60, "170, 172, 174, 176"},
    {61, "186, 204, 222"}, {62, "187, 205, 223"}, {63, "188, 206, 224"}, {64, "189, 207, 225"},
    {65, "190, 208, 226"}, {66, "192, 210, 228"}, {67, "193, 211, 229"}, {68, "194, 212, 230"},
    {69, "195, 213, 231"}, {70, "196, 214, 232"}, {71, "197, 215, 233"}, {72, "198, 216, 234"},
    {73, "199, 217, 235"}, {74, "200, 218, 236"},
    {75, "130-131"},   {76, "132-133"}, {77, "134-135"}, {78, "140-141"}, {79, "142-143"}, {80, "150-151"},
    {81, "152-153"},
    {82, "240-241, 500-510, 520-530, 540-548, 560, 562-575, 580-585, 590-602, 607-613, 615-620"},
    {83, "552-555, 631-632"},
    {84, "588, 643"},  {85, "589, 645"}, {86, "642"},   {87, "644"},
};

// A bare list is enough because the value is always 2; codes left out keep the count of 1 that the
// constructor gives them beforehand.
const char kPlaneCount2[] =
    "255, 260, 500, 502-503, 505-510, 520, 522-523, 525-530, 540-548, 550-551, 564-575, 580-585, 591-602, 608-613, 615-620, 624-627, 650";

// The packed layout words are copied to the entry as they stand. Read and write need separate
// values because they can differ independently: 642 and 643 both read with 0x8080 but write with
// 0x12480 and 0x2c680. Keep a code in one row only, since a later row would replace both of its
// words.
const LayoutSpec kChannelLayouts[] = {
    {0x8080, 0x12480, "10-14, 20, 22-26, 53-55, 140-141, 170, 172, 253, 261-262, 576-577, 588, 603-604, 606, 621-622, 642, 646"},
    {0x8080, 0x2c680, "643, 647"},
    {0x8680, 0x12480, "174, 176"},
    {0x8680, 0x12680, "30-34, 60, 62-66, 103-105, 142-143, 578-579, 605, 644, 648"},
    {0x8680, 0x2c680, "589, 645, 649"},
    {0xa480, 0x12480, "250, 252"},
    {0xa480, 0x2c680, "255, 260"},
    {0xa700, 0x12700, "40, 554-555"},
    {0xb500, 0x2c680, "240-241, 540-548"},
    {0xc680, 0x14680, "150-151"},
    {0xc680, 0x158c0, "160-163"},
    {0xc680, 0x1c680, "300-304, 313-315, 323-325"},
    {0xc680, 0x2c680, "92-93, 180-181, 500-510, 520-530, 562-575, 580-585, 590-602, 607-613, 615-620"},
    {0x10000, 0x12540, "1"},
    {0x13940, 0x13940, "41-42"},
    {0x158c0, 0x23540, "84-85"},
    {0x2a700, 0x2a700, "43-44, 80-81, 94, 550-553, 624-641, 650"},
    {0x2c680, 0x158c0, "164-167"},
    {0x2c680, 0x2c680, "70-74, 90-91, 110, 112-116, 123-125, 130-135, 152-153, 178-179, 182-183, 185-200, 203-218, 221-236, 560, 586-587, 623"},
};

// This table decides which codes exist. A code that is missing here resolves to the unsupported
// entry even when the columns above give it values. Where a row lists several codes, as with 255
// and 260, only the first one's column values are used, so the others must carry the same values
// in the columns. Names must be unique, because entryNamed returns the first match.
const NamedCodes kEntryNames[] = {
    {"1", "texFormatA8"}, {"10", "texFormatR8"}, {"11", "texFormatsR8"}, {"12", "texFormatR8_SNORM"},
    {"13", "texFormatR8UI"}, {"14", "texFormatR8I"}, {"20", "texFormatR16"}, {"22", "texFormatR16_SNORM"},
    {"23", "texFormatR16UI"}, {"24", "texFormatR16I"}, {"25", "texFormatR16F"}, {"26", "texFormatR16BF"},
    {"30", "texFormatRG8"}, {"31", "texFormatsRG8"}, {"32", "texFormatRG8_SNORM"}, {"33", "texFormatRG8UI"},
    {"34", "texFormatRG8I"}, {"40", "texFormatRGB565"}, {"41", "texFormatRGB5A1"}, {"42", "texFormatRGBA4"},
    {"43", "texFormatA1RGB5"}, {"44", "texFormatBGRA4"}, {"53", "texFormatR32UI"}, {"54", "texFormatR32I"},
    {"55", "texFormatR32F"}, {"60", "texFormatRG16"}, {"62", "texFormatRG16_SNORM"}, {"63", "texFormatRG16UI"},
    {"64", "texFormatRG16I"}, {"65", "texFormatRG16F"}, {"66", "texFormatRG16BF"}, {"70", "texFormatRGBA8"},
    {"71", "texFormatsRGBA8"}, {"72", "texFormatRGBA8_SNORM"}, {"73", "texFormatRGBA8UI"},
    {"74", "texFormatRGBA8I"}, {"80", "texFormatBGRA8"}, {"81", "texFormatsBGRA8"}, {"84", "texFormatARGB8"},
    {"85", "texFormatsARGB8"}, {"90", "texFormatRGB10_A2"}, {"91", "texFormatRGB10_A2UI"},
    {"92", "texFormatR11FG11FB10F"}, {"93", "texFormatRGB9_E5"}, {"94", "texFormatBGR10_A2"},
    {"103", "texFormatRG32UI"}, {"104", "texFormatRG32I"}, {"105", "texFormatRG32F"}, {"110", "texFormatRGBA16"},
    {"112", "texFormatRGBA16_SNORM"}, {"113", "texFormatRGBA16UI"}, {"114", "texFormatRGBA16I"},
    {"115", "texFormatRGBA16F"}, {"116", "texFormatRGBA16BF"}, {"123", "texFormatRGBA32UI"},
    {"124", "texFormatRGBA32I"}, {"125", "texFormatRGBA32F"}, {"130", "texFormatBC1_RGBA_UNORM"},
    {"131", "texFormatBC1_sRGBA_UNORM"}, {"132", "texFormatBC2_RGBA_UNORM"}, {"133", "texFormatBC2_sRGBA_UNORM"},
    {"134", "texFormatBC3_RGBA_UNORM"}, {"135", "texFormatBC3_sRGBA_UNORM"}, {"140", "texFormatBC4_R_UNORM"},
    {"141", "texFormatBC4_R_SNORM"}, {"142", "texFormatBC5_RG_UNORM"}, {"143", "texFormatBC5_RG_SNORM"},
    {"150", "texFormatBC6H_RGB_FLOAT"}, {"151", "texFormatBC6H_RGB_UFLOAT"}, {"152", "texFormatBC7_RGBA_UNORM"},
    {"153", "texFormatBC7_sRGBA_UNORM"}, {"160", "texFormatPVRTC2RGB"}, {"161", "texFormatPVRTC2sRGB"},
    {"162", "texFormatPVRTC4RGB"}, {"163", "texFormatPVRTC4sRGB"}, {"164", "texFormatPVRTC2RGBA"},
    {"165", "texFormatPVRTC2sRGBA"}, {"166", "texFormatPVRTC4RGBA"}, {"167", "texFormatPVRTC4sRGBA"},
    {"170", "texFormatR11EAC"}, {"172", "texFormatR11EAC_SNORM"}, {"174", "texFormatRG11EAC"},
    {"176", "texFormatRG11EAC_SNORM"}, {"178", "texFormatETC2RGBA8"}, {"179", "texFormatETC2sRGBA8"},
    {"180", "texFormatETC2RGB8"}, {"181", "texFormatETC2sRGB8"}, {"182", "texFormatETC2RGB8A1"},
    {"183", "texFormatETC2sRGB8A1"}, {"185", "texFormatASTC4x2sRGBA_UNORM"},
    {"186", "texFormatASTC4x4sRGBA_UNORM"}, {"187", "texFormatASTC5x4sRGBA_UNORM"},
    {"188", "texFormatASTC5x5sRGBA_UNORM"}, {"189", "texFormatASTC6x5sRGBA_UNORM"},
    {"190", "texFormatASTC6x6sRGBA_UNORM"}, {"191", "texFormatASTC8x4sRGBA_UNORM"},
    {"192", "texFormatASTC8x5sRGBA_UNORM"}, {"193", "texFormatASTC8x6sRGBA_UNORM"},
    {"194", "texFormatASTC8x8sRGBA_UNORM"}, {"195", "texFormatASTC10x5sRGBA_UNORM"},
    {"196", "texFormatASTC10x6sRGBA_UNORM"}, {"197", "texFormatASTC10x8sRGBA_UNORM"},
    {"198", "texFormatASTC10x10sRGBA_UNORM"}, {"199", "texFormatASTC12x10sRGBA_UNORM"},
    {"200", "texFormatASTC12x12sRGBA_UNORM"}, {"203", "texFormatASTC4x2RGBA_LP"},
    {"204", "texFormatASTC4x4RGBA_LP"}, {"205", "texFormatASTC5x4RGBA_LP"}, {"206", "texFormatASTC5x5RGBA_LP"},
    {"207", "texFormatASTC6x5RGBA_LP"}, {"208", "texFormatASTC6x6RGBA_LP"}, {"209", "texFormatASTC8x4RGBA_LP"},
    {"210", "texFormatASTC8x5RGBA_LP"}, {"211", "texFormatASTC8x6RGBA_LP"}, {"212", "texFormatASTC8x8RGBA_LP"},
    {"213", "texFormatASTC10x5RGBA_LP"}, {"214", "texFormatASTC10x6RGBA_LP"}, {"215", "texFormatASTC10x8RGBA_LP"},
    {"216", "texFormatASTC10x10RGBA_LP"}, {"217", "texFormatASTC12x10RGBA_LP"},
    {"218", "texFormatASTC12x12RGBA_LP"}, {"221", "texFormatASTC4x2RGBA"}, {"222", "texFormatASTC4x4RGBA"},
    {"223", "texFormatASTC5x4RGBA"}, {"224", "texFormatASTC5x5RGBA"}, {"225", "texFormatASTC6x5RGBA"},
    {"226", "texFormatASTC6x6RGBA"}, {"227", "texFormatASTC8x4RGBA"}, {"228", "texFormatASTC8x5RGBA"},
    {"229", "texFormatASTC8x6RGBA"}, {"230", "texFormatASTC8x8RGBA"}, {"231", "texFormatASTC10x5RGBA"},
    {"232", "texFormatASTC10x6RGBA"}, {"233", "texFormatASTC10x8RGBA"}, {"234", "texFormatASTC10x10RGBA"},
    {"235", "texFormatASTC12x10RGBA"}, {"236", "texFormatASTC12x12RGBA"}, {"240", "texFormatYUY2_RGB"},
    {"241", "texFormatUYVY_RGB"}, {"250", "texFormatD16"}, {"252", "texFormatD32"}, {"253,261,262", "texFormatS8"},
    {"255,260", "texFormatD32FS8_2PLANE"}, {"300", "texFormatRGB8"}, {"301", "texFormatsRGB8"},
    {"302", "texFormatRGB8_SNORM"}, {"303", "texFormatRGB8UI"}, {"304", "texFormatRGB8I"},
    {"313", "texFormatRGBX16UI"}, {"314", "texFormatRGBX16I"}, {"315", "texFormatRGBX16F"},
    {"323", "texFormatRGBX32UI"}, {"324", "texFormatRGBX32I"}, {"325", "texFormatRGBX32F"},
    {"500", "texFormatYCBCR8_420_2PLANE"}, {"501", "texFormatYCBCR8_422_1PLANE"},
    {"502", "texFormatYCBCR8_422_2PLANE"}, {"503", "texFormatYCBCR8_444_2PLANE"},
    {"504", "texFormatYCBCR10_444_1PLANE"}, {"505", "texFormatYCBCR10_420_2PLANE"},
    {"506", "texFormatYCBCR10_422_2PLANE"}, {"507", "texFormatYCBCR10_444_2PLANE"},
    {"508", "texFormatYCBCR10_420_2PLANE_PACKED"}, {"509", "texFormatYCBCR10_422_2PLANE_PACKED"},
    {"510", "texFormatYCBCR10_444_2PLANE_PACKED"}, {"520", "texFormatsYCBCR8_420_2PLANE"},
    {"521", "texFormatsYCBCR8_422_1PLANE"}, {"522", "texFormatsYCBCR8_422_2PLANE"},
    {"523", "texFormatsYCBCR8_444_2PLANE"}, {"524", "texFormatsYCBCR10_444_1PLANE"},
    {"525", "texFormatsYCBCR10_420_2PLANE"}, {"526", "texFormatsYCBCR10_422_2PLANE"},
    {"527", "texFormatsYCBCR10_444_2PLANE"}, {"528", "texFormatsYCBCR10_420_2PLANE_PACKED"},
    {"529", "texFormatsYCBCR10_422_2PLANE_PACKED"}, {"530", "texFormatsYCBCR10_444_2PLANE_PACKED"},
    {"540", "texFormatRGB8_420_2PLANE"}, {"541", "texFormatRGB8_422_2PLANE"}, {"542", "texFormatRGB8_444_2PLANE"},
    {"543", "texFormatRGB10_420_2PLANE"}, {"544", "texFormatRGB10_422_2PLANE"},
    {"545", "texFormatRGB10_444_2PLANE"}, {"546", "texFormatRGB10_420_2PLANE_PACKED"},
    {"547", "texFormatRGB10_422_2PLANE_PACKED"}, {"548", "texFormatRGB10_444_2PLANE_PACKED"},
    {"550", "texFormatXRRGB10_PLANE_A8_PLANE"}, {"551", "texFormatXRSRGB10_PLANE_A8_PLANE"},
    {"552", "texFormatARGBV16_XR10"}, {"553", "texFormatsARGBV16_XR10"}, {"554", "texFormatXRRGB10"},
    {"555", "texFormatXRSRGB10"}, {"560", "texFormatYCBCR8A8_444_1PLANE"},
    {"562", "texFormatYCBCR8_422_1PLANE_REV"}, {"563", "texFormatpqYCBCR10_444_1PLANE"},
    {"564", "texFormatpqYCBCR10_420_2PLANE"}, {"565", "texFormatpqYCBCR10_422_2PLANE"},
    {"566", "texFormatpqYCBCR10_444_2PLANE"}, {"567", "texFormatpqYCBCR10_420_2PLANE_PACKED"},
    {"568", "texFormatpqYCBCR10_422_2PLANE_PACKED"}, {"569", "texFormatpqYCBCR10_444_2PLANE_PACKED"},
    {"570", "texFormatYCBCR12_420_2PLANE"}, {"571", "texFormatYCBCR12_422_2PLANE"},
    {"572", "texFormatYCBCR12_444_2PLANE"}, {"573", "texFormatpqYCBCR12_420_2PLANE"},
    {"574", "texFormatpqYCBCR12_422_2PLANE"}, {"575", "texFormatpqYCBCR12_444_2PLANE"}, {"576", "texFormatR10X6F"},
    {"577", "texFormatsR10X6F"}, {"578", "texFormatRG10X12F"}, {"579", "texFormatsRG10X12F"},
    {"580", "texFormatYCBCR12_420_2PLANE_PACKED"}, {"581", "texFormatYCBCR12_422_2PLANE_PACKED"},
    {"582", "texFormatYCBCR12_444_2PLANE_PACKED"}, {"583", "texFormatpqYCBCR12_420_2PLANE_PACKED"},
    {"584", "texFormatpqYCBCR12_422_2PLANE_PACKED"}, {"585", "texFormatpqYCBCR12_444_2PLANE_PACKED"},
    {"586", "texFormatsRGB10_A2"}, {"587", "texFormatpqRGB10_A2"}, {"588", "texFormatR10_1PLANE_PACKED"},
    {"589", "texFormatRG10_1PLANE_PACKED"}, {"590", "texFormatYCBCR10_444_1PLANE_XR"},
    {"591", "texFormatYCBCR10_420_2PLANE_XR"}, {"592", "texFormatYCBCR10_422_2PLANE_XR"},
    {"593", "texFormatYCBCR10_444_2PLANE_XR"}, {"594", "texFormatYCBCR10_420_2PLANE_PACKED_XR"},
    {"595", "texFormatYCBCR10_422_2PLANE_PACKED_XR"}, {"596", "texFormatYCBCR10_444_2PLANE_PACKED_XR"},
    {"597", "texFormatYCBCR12_420_2PLANE_XR"}, {"598", "texFormatYCBCR12_422_2PLANE_XR"},
    {"599", "texFormatYCBCR12_444_2PLANE_XR"}, {"600", "texFormatYCBCR12_420_2PLANE_PACKED_XR"},
    {"601", "texFormatYCBCR12_422_2PLANE_PACKED_XR"}, {"602", "texFormatYCBCR12_444_2PLANE_PACKED_XR"},
    {"603", "texFormatR12X4U"}, {"604", "texFormatpqR12X4U"}, {"605", "texFormatRG12X8U"},
    {"606", "texFormatpqR10X6U"}, {"607", "texFormathlgYCBCR10_444_1PLANE"},
    {"608", "texFormathlgYCBCR10_420_2PLANE"}, {"609", "texFormathlgYCBCR10_422_2PLANE"},
    {"610", "texFormathlgYCBCR10_444_2PLANE"}, {"611", "texFormathlgYCBCR10_420_2PLANE_PACKED"},
    {"612", "texFormathlgYCBCR10_422_2PLANE_PACKED"}, {"613", "texFormathlgYCBCR10_444_2PLANE_PACKED"},
    {"615", "texFormathlgYCBCR12_420_2PLANE"}, {"616", "texFormathlgYCBCR12_422_2PLANE"},
    {"617", "texFormathlgYCBCR12_444_2PLANE"}, {"618", "texFormathlgYCBCR12_420_2PLANE_PACKED"},
    {"619", "texFormathlgYCBCR12_422_2PLANE_PACKED"}, {"620", "texFormathlgYCBCR12_444_2PLANE_PACKED"},
    {"621", "texFormathlgR10X6U"}, {"622", "texFormathlgR12X4U"}, {"623", "texFormathlgRGB10_A2"},
    {"624", "texFormatRGB10_PLANE_A8_PLANE"}, {"625", "texFormatsRGB10_PLANE_A8_PLANE"},
    {"626", "texFormatpqRGB10_PLANE_A8_PLANE"}, {"627", "texFormathlgRGB10_PLANE_A8_PLANE"},
    {"628", "texFormatsBGR10_A2"}, {"629", "texFormatpqBGR10_A2"}, {"630", "texFormatRGBA10UI_PACKED"},
    {"631", "texFormatARGB_XR10_PACKED"}, {"632", "texFormatsARGB_XR10_PACKED"},
    {"633", "texFormatARGB10_UNORM_PACKED"}, {"634", "texFormatsARGB10_UNORM_PACKED"},
    {"635", "texFormathlgARGB10_UNORM_PACKED"}, {"636", "texFormatpqARGB10_UNORM_PACKED"},
    {"637", "texFormatRGBA10UI"}, {"638", "texFormatARGB10_UNORM"}, {"639", "texFormatsARGB10_UNORM"},
    {"640", "texFormathlgARGB10_UNORM"}, {"641", "texFormatpqARGB10_UNORM"}, {"642", "texFormatR10X6UI"},
    {"643", "texFormatR10UI_1PLANE_PACKED"}, {"644", "texFormatRG10X12UI"},
    {"645", "texFormatRG10UI_1PLANE_PACKED"}, {"646", "texFormatR12X4UI"}, {"647", "texFormatR12_1PLANE_PACKED"},
    {"648", "texFormatRG12X8UI"}, {"649", "texFormatRG12_1PLANE_PACKED"},
    {"650", "texFormatRGB10UI_PLANE_A8UI_PLANE"},
};

// Describes a second entry for a code that already has one: a copy of it under another name and
// with another format class.
struct InterchangeVariant {
    uint32_t code;
    const char* name;
    uint32_t formatClass;
};

// Only the class changes against the base entry: codes 10-14 go from 0 to 1, and 20 and 22-26 go
// from 9 to 17. The eleven entries made from these rows take space in the same array as the named
// ones, so kMaxEntries has to cover both.
const InterchangeVariant kInterchangeVariants[] = {
    {10, "texFormatR8_L", 1},         {11, "texFormatsR8_L", 1},        {12, "texFormatR8_SNORM_L", 1},
    {13, "texFormatR8UI_L", 1},       {14, "texFormatR8I_L", 1},        {20, "texFormatR16_L", 17},
    {22, "texFormatR16_SNORM_L", 17}, {23, "texFormatR16UI_L", 17},     {24, "texFormatR16I_L", 17},
    {25, "texFormatR16F_L", 17},      {26, "texFormatR16BF_L", 17},
};

// The position in this array is the value stored in the kBlockShape column, so inserting or
// reordering shapes would silently change the block size of existing codes; add new ones at the
// end. Index 0 must stay 1 by 1 for formats without blocks.
const BlockShape kBlockShapes[] = {{1, 1}, {4, 2},  {4, 4},  {5, 4},  {5, 5},   {6, 5},   {6, 6},   {8, 4},  {8, 5},
                                   {8, 6}, {8, 8},  {10, 5}, {10, 6}, {10, 8},  {10, 10}, {12, 10}, {12, 12}};

// Calls fn(code) for every code of a list such as "1, 10-14, 253".
template <class Fn>
void forEachCode(const char* list, Fn fn)
{
    // The text may hold only decimal numbers, dashes, commas and spaces, and a dash has to follow
    // its first number directly. For "1, 10-14, 253" the calls are 1, then 10 through 14, then
    // 253.
    const char* p = list;
    while (*p) {
        char* end = nullptr;
        // strtoul skips leading blanks and leaves end just past the digits, which is where a dash
        // or a separator is looked for next.
        unsigned long lo = std::strtoul(p, &end, 10);
        unsigned long hi = lo;
        p = end;
        // The comma operator puts both assignments under the condition, so the position moves on a
        // second time only when a range's upper number was read.
        if (*p == '-') hi = std::strtoul(p + 1, &end, 10), p = end;
        // The upper bound keeps fn within arrays of kMaxPixelFormat + 1 elements, which the
        // callers index without a check of their own. A larger code in a list is dropped, and a
        // range whose first number exceeds its last produces no calls.
        for (unsigned long c = lo; c <= hi && c <= HAL300::TextureFormatTable::kMaxPixelFormat; ++c) fn(uint32_t(c));
        while (*p == ',' || *p == ' ') ++p;
    }
}

// Taking the array by reference lets the compiler deduce its length, so a new row needs no count
// to be updated. Rows are applied in order; when fn assigns, the last row naming a code wins.
template <size_t N, class Fn>
void applyColumn(const ColumnSpec (&column)[N], Fn fn)
{
    for (const ColumnSpec& c : column) forEachCode(c.codes, [&](uint32_t code) { fn(code, c.value); });
}

// Tells whether formats of a class may be used as they are for interchange. The test is on the
// class, not on the pixel format code: 70 has class 40 and passes, while 55 has class 33 and 130
// has class 116, and both are refused. Every class from 78 upwards is refused.
bool classHasInterchangeForm(uint32_t c)
{
    return c == 0 || c == 1 || (c >= 8 && c <= 10) || (c >= 15 && c <= 17) || c == 32 || c == 34 || c == 35 ||
           c == 38 || (c >= 40 && c <= 42) || c == 48 || (c >= 50 && c <= 52) || (c >= 58 && c <= 63) ||
           (c >= 66 && c <= 77);
}

} // namespace

// Turns a format's blockShape index into its dimensions. An index past the end gives 1 by 1
// instead of reading outside the array: 12 yields 10 by 6, 16 yields 12 by 12, and 17 yields 1 by
// 1. The bound is computed from the array, so it follows when shapes are added.
BlockShape blockShapeOf(uint32_t index)
{
    return index < sizeof(kBlockShapes) / sizeof(kBlockShapes[0]) ? kBlockShapes[index] : BlockShape{1, 1};
}

// Looks the code up in an array built from kTelemetryClass. The result is -1 for codes that count
// nothing, and callers must test for that before using it as an index.
int textureTelemetryClass(uint64_t pixelFormat)
{
    // Built once on the first call; initialization of a local static is thread-safe, and later
    // calls only read it.
    static const auto classes = [] {
        std::array<int8_t, HAL300::TextureFormatTable::kMaxPixelFormat + 1> c;
        // The fill has to come first, and with -1 rather than 0, because 0 is a real class, the
        // one of codes 1, 10 and 11.
        c.fill(-1);
        // The narrowing to int8_t holds because the largest class in the table is 87; classes
        // above 127 would need a wider element type.
        applyColumn(kTelemetryClass, [&](uint32_t code, uint32_t v) { c[code] = int8_t(v); });
        return c;
    }();
    // The comparison is made on the full 64-bit value before indexing, so a huge code gives -1 and
    // is not truncated into range.
    return pixelFormat < classes.size() ? classes[pixelFormat] : -1;
}

namespace HAL300 {

// All users share this one table, built on first use. Callers can therefore keep entry pointers
// and compare them by address, which is also how entryName identifies an entry.
const TextureFormatTable& TextureFormatTable::shared()
{
    static const TextureFormatTable table;
    return table;
}

// Works in three steps that depend on each other: gather the column values per code, copy them
// into named entries, then derive the interchange variants from those entries. Changing the order
// would copy values that are not there yet.
TextureFormatTable::TextureFormatTable()
{
    _unsupported.planeCount = 1;

    // Column values per code, then one entry per name built from the first code that names it.
    static TextureFormat byCode[kMaxPixelFormat + 1];
    // The scratch array is static, which lets the lambdas below use it without capturing it, so it
    // is reset here instead of relying on fresh storage. The reset matters most for flags, which
    // are only ever ORed into. Plane count starts at 1 because it is the one column whose default
    // is not 0.
    for (TextureFormat& f : byCode) f = TextureFormat{}, f.planeCount = 1;
    // Both class fields start out equal, and the variants further down also change them as a pair.
    applyColumn(kFormatClass, [](uint32_t code, uint32_t v) { byCode[code].formatClass = byCode[code].formatClass2 = v; });
    applyColumn(kComponentType, [](uint32_t code, uint32_t v) {
        byCode[code].componentType = byCode[code].componentType2 = byCode[code].componentType3 = v;
    });
    // The first plane's size is always the texel size; the second plane's comes from kPlane1Bytes
    // below.
    applyColumn(kBytesPerTexel, [](uint32_t code, uint32_t v) {
        byCode[code].bytesPerTexel = uint8_t(v);
        byCode[code].planeBytes[0] = uint8_t(v);
    });
    applyColumn(kBlockShape, [](uint32_t code, uint32_t v) { byCode[code].blockShape = v; });
    applyColumn(kChannelCount, [](uint32_t code, uint32_t v) { byCode[code].channelCount = v; });
    applyColumn(kYUVType, [](uint32_t code, uint32_t v) { byCode[code].yuvType = v; });
    applyColumn(kDepthClass, [](uint32_t code, uint32_t v) { byCode[code].depthClass = v; });
    applyColumn(kGamma, [](uint32_t code, uint32_t v) { byCode[code].gamma = v; });
    applyColumn(kPlane1Bytes, [](uint32_t code, uint32_t v) { byCode[code].planeBytes[1] = uint8_t(v); });
    applyColumn(kNPOTAlign, [](uint32_t code, uint32_t v) { byCode[code].npotAlign = uint8_t(v); });
    applyColumn(kFlagBits, [](uint32_t code, uint32_t v) { byCode[code].flags |= v; });
    // Has to follow the reset above, which puts every code at one plane.
    forEachCode(kPlaneCount2, [](uint32_t code) { byCode[code].planeCount = 2; });
    for (const LayoutSpec& l : kChannelLayouts) {
        forEachCode(l.codes, [&](uint32_t code) {
            byCode[code].readLayout = l.read;
            byCode[code].writeLayout = l.write;
        });
    }

    // One entry is made per row, not per code. For "253,261,262" the entry is copied from 253, and
    // all three codes then point to it, so looking up any of them returns the same address.
    for (const NamedCodes& n : kEntryNames) {
        TextureFormat* entry = nullptr;
        forEachCode(n.codes, [&](uint32_t code) {
            // Only the first code of a row finds entry still null. If the array is full, entry
            // stays null and the row's codes remain unmapped, which makes them unsupported.
            if (!entry && _entryCount < kMaxEntries) {
                entry = &_entries[_entryCount];
                *entry = byCode[code];
                // The name goes in at the index of the entry just filled, and only then does the
                // count advance, so _names[i] always belongs to _entries[i]. entryName and
                // entryNamed rely on that pairing.
                _names[_entryCount++] = n.name;
            }
            if (entry) _byCode[code] = entry;
        });
    }
    // Runs after the named entries because each variant starts as a copy of its base entry.
    for (const InterchangeVariant& v : kInterchangeVariants) {
        // A variant is skipped when there is no room left or when its code has no base entry to
        // copy.
        if (_entryCount >= kMaxEntries || !_byCode[v.code]) continue;
        TextureFormat* entry = &_entries[_entryCount];
        *entry = *_byCode[v.code];
        entry->formatClass = entry->formatClass2 = v.formatClass;
        _names[_entryCount++] = v.name;
        // The variant is recorded apart from _byCode, so an ordinary lookup of code 20 still
        // returns the entry with class 9; the one with class 17 is reached through
        // chooseInterchangeFormat or by name.
        _interchange[v.code] = entry;
    }
}

// Never returns null. Code 0, codes above kMaxPixelFormat and codes without a name, such as 15,
// all yield the unsupported entry, so callers can read fields at once but must use isSupported to
// tell a real format from the fallback.
const TextureFormat* TextureFormatTable::formatForPixelFormat(uint64_t pixelFormat) const
{
    // The range test comes before the array access, so an oversized code is never used as an
    // index.
    if (pixelFormat == 0 || pixelFormat > kMaxPixelFormat || !_byCode[pixelFormat]) return &_unsupported;
    return _byCode[pixelFormat];
}

// Finds the entry by address, not by content, so a copied TextureFormat is not recognized. Null,
// the unsupported entry and any foreign pointer give the unsupported name. The search is linear
// over all entries.
const char* TextureFormatTable::entryName(const TextureFormat* f) const
{
    for (size_t i = 0; i < _entryCount; ++i)
        if (&_entries[i] == f) return _names[i];
    return "texFormatUnsupported";
}

// The reverse of entryName, and it also finds the interchange variants, for example
// "texFormatR8_L". Unlike the lookup by code, it returns null for a null or unknown name, so the
// result must be checked.
const TextureFormat* TextureFormatTable::entryNamed(const char* name) const
{
    if (!name) return nullptr;
    // The unsupported entry is not part of _entries, so it needs its own comparison for a name
    // obtained from entryName to lead back to it.
    if (std::strcmp(name, "texFormatUnsupported") == 0) return &_unsupported;
    for (size_t i = 0; i < _entryCount; ++i)
        if (std::strcmp(_names[i], name) == 0) return &_entries[i];
    return nullptr;
}

// Picks the entry to use for interchange, or the unsupported one if the format has no such form;
// the result is never null. Code 10 gives its variant with class 1 when useAlternate is set and
// its normal entry with class 0 otherwise.
const TextureFormat* TextureFormatTable::chooseInterchangeFormat(uint64_t pixelFormat, bool useAlternate) const
{
    // This lookup needs its own range check because it indexes before formatForPixelFormat has
    // tested the code. Codes without a variant fall through, so for 70 the flag makes no
    // difference.
    if (useAlternate && pixelFormat <= kMaxPixelFormat && _interchange[pixelFormat]) return _interchange[pixelFormat];
    const TextureFormat* f = formatForPixelFormat(pixelFormat);
    // A format can be fully supported for lookup and still be refused here: 55 has an entry, but
    // its class 33 has no interchange form.
    if (!isSupported(f) || !classHasInterchangeForm(f->formatClass)) return &_unsupported;
    return f;
}

} // namespace HAL300
} // namespace Tarn
