// Descriptors, request types, page records and GUID texts, without a board.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "BrakkaGuid.h"
#include "BrakkaUsb.h"
#include "BrakkaUsbStuff.h"
#include "GenericUsbStuff.h"
#include "UsbDescriptor.h"
#include "../../support/tests/engine_log_capture.h"

using namespace GenericUsbStuff;
using Bytes = std::vector<unsigned char>;

// The descriptor parsers, fed bytes without a device.
class UsbDescriptorParsers {
public:
    // The tests reach the parsers through these forwarders, which add no checks: the buffer, its
    // length and the returned error code pass through unchanged.
    static KxErrors::KxErrorT SetDevice(UsbDescriptorC& d, const unsigned char* buffer,
                                        unsigned short length) {
        return d.SetDevice(buffer, length);
    }
    // The flag decides which speed the configuration is filed under. FindBulkEndpoint later finds
    // endpoints stored with true under HighSpeed and none under FullSpeed.
    static KxErrors::KxErrorT SetConfiguration(UsbDescriptorC& d, const unsigned char* buffer,
                                               unsigned short length, bool highSpeed) {
        return d.SetConfiguration(buffer, length, highSpeed);
    }
    static KxErrors::KxErrorT AddString(UsbDescriptorC& d, const unsigned char* buffer,
                                        unsigned short length, unsigned char index) {
        return d.AddString(buffer, length, index);
    }
};

namespace {

// Builds a well-formed 18-byte device descriptor. Byte 0 is its length, byte 1 its type, and the
// last byte is the configuration count, which a test can raise to provoke a refusal. Multi-byte
// fields are little-endian.
Bytes DeviceDescriptor(unsigned char configurations = 1) {
    return {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x58,
            0x4B, 0x01, 0x00, 0x00, 0x01, 1, 2, 3,  configurations};
}

// Builds a 9-byte configuration descriptor, a 9-byte interface descriptor and 7 bytes for each
// pair in eps. The interfaces and endpoints arguments go straight into the count fields and are
// not compared with what follows, so a test can declare more than it supplies. The type argument
// replaces the type byte of the first descriptor.
Bytes Configuration(unsigned char type, unsigned char interfaces, unsigned char endpoints,
                    const std::vector<std::pair<unsigned char, unsigned char>>& eps) {
    Bytes b = {9, type, 0, 0, interfaces, 1, 0, 0x80, 50, 9, 4, 0, 0, endpoints, 0xFF, 0, 0, 0};
    for (auto [address, attributes] : eps) {
        // The pair 0x00, 0x02 is the packet size, low byte first: 0x0200, or 512 bytes.
        const Bytes e = {7, 5, address, attributes, 0x00, 0x02, 0};
        b.insert(b.end(), e.begin(), e.end());
    }
    // The total length is known once the endpoints are appended, so it is filled in last. Three
    // endpoints give 9 + 9 + 3 * 7 = 39. The high byte in b[3] stays 0, so the result must not
    // exceed 255 bytes, which is room for 33 endpoints.
    b[2] = static_cast<unsigned char>(b.size());
    return b;
}

// Runs a value through its stream operator, so the tests compare exactly what a log line or
// message would show.
template <typename T> std::string Text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// The walk steps from one descriptor to the next by the length byte, so that byte must fit the
// type and the bytes left. An empty buffer has nothing to walk and is accepted. A string of length
// 3 is refused because its text comes in two-byte units after a two-byte header.
TEST(Descriptors, CheckDescriptorBufferBoundsEveryWalk) {
    Bytes device = DeviceDescriptor();
    Bytes stray = device;
    // After the 18 bytes of the device descriptor one byte remains, too few for the length and
    // type that start a descriptor.
    stray.push_back(7);
    const struct {
        const char* name;
        Bytes bytes;
        KxErrors::KxErrorT expected;
    } cases[] = {
        {"empty", {}, KxErrors::e_NoError},
        {"single byte", {18}, KxErrors::e_BadDescriptorSize},
        {"device", device, KxErrors::e_NoError},
        {"device and a stray byte", stray, KxErrors::e_BadDescriptorSize},
        {"string of length 3", {3, 3, 'a'}, KxErrors::e_DescriptorStringSizeError},
        {"string of length 2", {2, 3}, KxErrors::e_NoError},
        {"interface power", {9, 8, 0, 0, 0, 0, 0, 0, 0}, KxErrors::e_UnknownDescriptorType},
        {"type 0", {2, 0}, KxErrors::e_UnknownDescriptorType},
        {"endpoint with length 9", {9, 5, 0, 0, 0, 0, 0, 0, 0}, KxErrors::e_BadDescriptorSize},
        // Lengths that reach past the bytes received.
        {"device cut short", Bytes(device.begin(), device.begin() + 10),
         KxErrors::e_BadDescriptorSize},
        {"string past the end", {10, 3, 'a', 0}, KxErrors::e_BadDescriptorSize},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsbDescriptorC::CheckDescriptorBuffer(
                      c.bytes.data(), static_cast<unsigned short>(c.bytes.size())),
                  c.expected)
            << c.name;
}

TEST(Descriptors, DeviceAndConfigurationChecks) {
    UsbDescriptorC d;
    Bytes device = DeviceDescriptor();
    EXPECT_EQ(UsbDescriptorParsers::SetDevice(d, device.data(), 18), 0);
    // Bytes 8 and 9 hold 0x58 and 0x4B, which read low byte first give 0x4B58.
    EXPECT_EQ(d.GetDevice().idVendor, 0x4B58);
    // The descriptor is well formed apart from its count of 2; the parser accepts one
    // configuration.
    Bytes two = DeviceDescriptor(2);
    EXPECT_EQ(UsbDescriptorParsers::SetDevice(d, two.data(), 18),
              KxErrors::e_Transport_BadConfigurationCount);
    // The descriptor still declares 18 bytes while 17 are passed, so its own length byte must not
    // be believed over the buffer length.
    EXPECT_EQ(UsbDescriptorParsers::SetDevice(d, device.data(), 17), KxErrors::e_BadDescriptorSize);

    // The interface count in the configuration header is 2, and that alone is enough for the
    // refusal.
    Bytes twoInterfaces = Configuration(2, 2, 0, {});
    EXPECT_EQ(UsbDescriptorParsers::SetConfiguration(
                  d, twoInterfaces.data(), static_cast<unsigned short>(twoInterfaces.size()), true),
              KxErrors::e_Transport_BadInterfaceCount);
    // The interface declares three endpoints, but the buffer ends after two, at 9 + 9 + 14 = 32
    // bytes. A loop driven by the declared count would read a third descriptor from beyond the
    // buffer.
    Bytes threeSaysTwoGiven = Configuration(2, 1, 3, {{0x02, 2}, {0x86, 2}});
    EXPECT_EQ(UsbDescriptorParsers::SetConfiguration(
                  d, threeSaysTwoGiven.data(),
                  static_cast<unsigned short>(threeSaysTwoGiven.size()), true),
              KxErrors::e_BadDescriptorSize);
    // Length 9 is right for a configuration as well as for an interface, so the type byte 4 is
    // what gives this buffer away.
    Bytes interfaceFirst = {9, 4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(UsbDescriptorParsers::SetConfiguration(d, interfaceFirst.data(), 9, true),
              KxErrors::e_BadDescriptorType);
}

// A descriptor of the wrong type in a configuration is logged as the
// descriptor, with its fields, not only its type.
TEST(Descriptors, AWrongDescriptorTypeIsLoggedWithTheDescriptor) {
    EngineLogCapture capture;
    Bytes endpointAfter = Configuration(2, 1, 0, {});
    // Cutting to 9 bytes removes the interface, so the endpoint appended below lands where the
    // interface belongs. The total length field still says 18 although the buffer ends up at 16
    // bytes; the error expected is nevertheless the one for the type.
    endpointAfter.resize(9);
    const Bytes endpoint = {7, 5, 0x02, 2, 0x00, 0x02, 0};
    endpointAfter.insert(endpointAfter.end(), endpoint.begin(), endpoint.end());
    Bytes configurationAfter = Configuration(2, 1, 0, {});
    // Offset 10 is the type byte of the second descriptor, which starts at offset 9.
    configurationAfter[10] = 2; // a second configuration where the interface belongs
    // The expected field belongs to the descriptor type wanted at that position, not to the type
    // that arrived. wTotalLength is a configuration field and is looked for when the first
    // descriptor is wrong; bInterfaceNumber is an interface field and is looked for when the
    // second is wrong.
    const struct {
        const char* name;
        Bytes bytes;
        const char* field; // a field of the descriptor that was refused
    } cases[] = {
        {"interface first", {9, 4, 0, 0, 0, 0, 0, 0, 0}, ", wTotalLength="},
        {"device first", DeviceDescriptor(), ", wTotalLength="},
        {"endpoint after the configuration", endpointAfter, ", bInterfaceNumber="},
        {"configuration after the configuration", configurationAfter, ", bInterfaceNumber="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)EngineLogCapture::Take();
        // A fresh object for each case keeps a configuration from an earlier case out of the
        // result.
        UsbDescriptorC d;
        EXPECT_EQ(UsbDescriptorParsers::SetConfiguration(
                      d, c.bytes.data(), static_cast<unsigned short>(c.bytes.size()), true),
                  KxErrors::e_BadDescriptorType);
        // The checks inside the loop run only on a matching line. Without this flag the test would
        // pass when nothing was logged.
        bool logged = false;
        for (const auto& line : EngineLogCapture::Take())
            if (line.text.find("Wrong descriptor type") != std::string::npos) {
                logged = true;
                EXPECT_NE(line.text.find("bLength="), std::string::npos) << line.text;
                EXPECT_NE(line.text.find(c.field), std::string::npos) << line.text;
            }
        EXPECT_TRUE(logged);
    }
}

TEST(Descriptors, FindBulkEndpointSkipsOtherKindsAndDirections) {
    UsbDescriptorC d;
    // The low bits of the attributes give the kind, 3 for interrupt and 2 for bulk, and bit 7 of
    // the address gives the direction. 0x81 is therefore an interrupt In endpoint, placed first so
    // that a search looking at direction alone would pick it.
    Bytes high = Configuration(2, 1, 3, {{0x81, 3}, {0x86, 2}, {0x02, 2}});
    ASSERT_EQ(UsbDescriptorParsers::SetConfiguration(
                  d, high.data(), static_cast<unsigned short>(high.size()), true),
              0);
    EndpointT e{};
    // The bulk Out endpoint is last in the list, so the search has to pass an interrupt In and a
    // bulk In endpoint to reach it.
    ASSERT_EQ(d.FindBulkEndpoint(e, HighSpeed, Out), 0);
    EXPECT_EQ(e.bEndpointAddress, 0x02);
    ASSERT_EQ(d.FindBulkEndpoint(e, HighSpeed, In), 0);
    EXPECT_EQ(e.bEndpointAddress, 0x86);
    // The configuration was stored for high speed, so a full speed search has no endpoint to offer
    // and must not fall back to the other speed.
    EXPECT_EQ(d.FindBulkEndpoint(e, FullSpeed, Out), KxErrors::e_Transport_NoSuitableEndpoint);
}

TEST(Descriptors, StringsAreKeptByIndexAndPrinted) {
    UsbDescriptorC d;
    Bytes languages = {4, 3, 0x09, 0x04};
    // Length 8 is a two-byte header and three two-byte characters. The last, 0x34 0x12, is 0x1234,
    // outside ASCII, and is printed as its hex value in angle brackets.
    Bytes name = {8, 3, 'B', 0, 'o', 0, 0x34, 0x12};
    ASSERT_EQ(UsbDescriptorParsers::AddString(d, languages.data(), 4, 0), 0);
    ASSERT_EQ(UsbDescriptorParsers::AddString(d, name.data(), 8, 2), 0);
    // The count is the highest stored index plus one, not the number of strings added: indexes 0
    // and 2 give 3. The gap at index 1 reads as a null pointer, so callers walking the count must
    // check for it.
    EXPECT_EQ(d.GetStringCount(), 3u);
    EXPECT_EQ(d.GetString(1), nullptr);
    EXPECT_EQ(Text(*d.GetString(2)), "bLength=8, String (id!=0): Bo<1234>");
    // String 0 holds language ids instead of text, hence the cast to its own type. The bytes 0x09
    // 0x04 form 0x0409, printed in hex without the leading zero.
    EXPECT_EQ(Text(*reinterpret_cast<const StringIdZeroT*>(d.GetString(0))),
              "bLength=4, String (id==0): 409");
    // The descriptor claims 8 bytes and 4 are passed, so storing it by its own length would read
    // past the buffer.
    Bytes lying = {8, 3, 'a', 0};
    EXPECT_NE(UsbDescriptorParsers::AddString(d, lying.data(), 4, 1), 0);
}

TEST(Descriptors, RequestNamesTypesAndVersions) {
    bRequestT r{};
    // Unmap reports a name it does not know by returning false; a known name returns true and sets
    // the output value.
    EXPECT_FALSE(Unmap("SC_SET_ADDRESS", r));
    ASSERT_TRUE(Unmap("SC_SET_FEATURE", r));
    EXPECT_EQ(r, SC_SET_FEATURE);
    GenericRequestT g{};
    EXPECT_FALSE(Unmap("gr_VR_EEPROM", g));
    EXPECT_STREQ(Map(gr_BRAKKA_PARAMS), "gr_BRAKKA_PARAMS");
    EXPECT_EQ(Text(static_cast<GenericRequestT>(4)), "Unknown (GenericUsbStuff::GenericRequestT)4");

    // The recipient 5 is out of range on purpose. The byte comes out as 0x80 for In, 0x40 for
    // Vendor and 1 for the recipient, together 0xC1, so the excess bit of 5 does not spill into
    // the neighbouring fields.
    bmRequestTypeC t(static_cast<RecipientT>(5), Vendor, In);
    EXPECT_EQ(t.Recipient(), RecipientInterface);
    EXPECT_EQ(static_cast<unsigned char>(t), 0xC1);
    EXPECT_EQ(Text(bmRequestTypeC(0xC0)), "{In, VendorSpecific, Device}");
    EXPECT_EQ(Text(bmRequestTypeC(0x00)), "{Out, Standard, Device}");

    // The digits are binary coded decimal: the high byte is the part before the point and the low
    // byte the part after it. 0x0110 prints as 1.1, yet 0x0250 keeps its zero and prints as 2.50.
    EXPECT_EQ(Text(BcdVersionNumberC(0x0110)), "1.1");
    EXPECT_EQ(Text(BcdVersionNumberC(0x1234)), "12.34");
    EXPECT_EQ(Text(BcdVersionNumberC(0x0250)), "2.50");
    EXPECT_EQ(Text(static_cast<DescriptorTypeT>(9)), "DescriptorTypeT(9) unknown");
}

// Pins the layout of the 38-byte header, since a padding byte or a reordered field would shift
// what follows. TimeOut 1000 is 0x03E8 and appears at offset 8 as E8 03. Endpoint sits at offset
// 13, BufferOffset at 30 and BufferLength at 34. A BufferOffset of 38 puts the data directly
// behind the header.
TEST(Descriptors, TransferHeaderIsByteExact) {
    SINGLE_TRANSFER t{};
    t.bmRequestType = 0xC0;
    t.bRequest = 0xB0;
    t.wValue = 0x0083;
    t.wLength = 64;
    t.TimeOut = 1000;
    t.Endpoint = 0x86;
    t.BufferOffset = 38;
    t.BufferLength = 64;
    unsigned char b[38];
    std::memcpy(b, &t, 38);
    const unsigned char expected[38] = {0xC0, 0xB0, 0x83, 0, 0,  0, 64, 0, 0xE8, 0x03, 0, 0, 0,
                                        0x86, 0,    0,    0, 0,  0, 0,  0, 0,    0,    0, 0, 0,
                                        0,    0,    0,    0, 38, 0, 0,  0, 64,   0,    0, 0};
    EXPECT_EQ(std::memcmp(b, expected, 38), 0);
}

TEST(Pages, NamesAndTexts) {
    using namespace BrakkaUsbStuff;
    EXPECT_EQ(Text(static_cast<BrakkaPageIdT>(40)), "BrakkaPageIdT(40) unknown");
    FifoModeT mode{};
    ASSERT_TRUE(Unmap("fm_EmptyIntoUSB", mode));
    EXPECT_EQ(mode, fm_EmptyIntoUSB);
    BoardVendorSpecificCommandT command{};
    EXPECT_FALSE(Unmap("BRAKKA_PARAMS", command));
    CypressInstructionResultT result{};
    EXPECT_FALSE(Unmap("cir_I2CError", result));

    IoPortsPageT io{};
    io.b[0] = 0x80 | 0x05;
    io.b[2] = 0x04;
    EXPECT_EQ(Text(io), "Reg0{Sensor: L-R, Indicator: ---}, CoverClosed, BrakkaReady");

    VideoCommandAndStatusPageT video{};
    video.b[0] = 0x80;
    video.b[2] = 0x20 | 0x04 | 0x80;
    EXPECT_EQ(Text(video), "FifoMode=fm_EmptyIntoUSB, RemainderCount=0, FIFO_Empty, RunFifo, EP6");

    UsbBoardCommandAndStatusPageT usb{};
    // 0x5 is binary 0101. The text runs from bit 3 down to bit 0 and shows the digit of a set bit
    // and a dash for a clear one, giving -2-0.
    usb.b[0] = 0x5;
    usb.b[1] = 0x03;
    usb.b[2] = 2;
    usb.b[3] = 0x80;
    EXPECT_EQ(Text(usb), "DIL=-2-0, Version=2, ResetFlag, RailHi_36V, RailLo_36V!!!");

    CypressInstructionPageT program{};
    // Instructions start at b[2], and the listing numbers them by byte offset from there.
    // SetDirection_Left is at 0 and GoForDistance at 1 with three operand bytes, so the next op
    // code, in b[7], is listed as 5.
    program.b[2] = SetDirection_Left;
    program.b[3] = GoForDistance;
    // The distance is stored high byte first, unlike the USB fields: 0x00, 0x10 is 16. The byte
    // after it is the time-out, 9.
    program.b[4] = 0x00;
    program.b[5] = 0x10;
    program.b[6] = 9;
    // An op code without a name must be printed with its number instead of ending the text or
    // being skipped.
    program.b[7] = 0x7F;
    const std::string text = Text(program);
    EXPECT_NE(text.find(" 0: SetDirection_Left\n 1: GoForDistance 16"), std::string::npos) << text;
    EXPECT_NE(text.find(" t/o=9\n 5: Unknown op code:127"), std::string::npos) << text;
}

// A stamp that is a valid local time prints as that date.
TEST(PageText, BuildStampIsItsDate) {
    using namespace BrakkaUsbStuff;
    // The ten digits are day, month, year, hour and minute, two each, with the year counted from
    // 2000. 0703241435 is 7 March 2024, 14:35. The stamp has no seconds, so they print as 00.
    const struct {
        const char* stamp;
        const char* date;
    } cases[] = {
        {"0703241435", "Thu Mar  7 14:35:00 2024"},
        {"2902241435", "Thu Feb 29 14:35:00 2024"}, // leap day
        {"3112232359", "Sun Dec 31 23:59:00 2023"},
        {"0101000000", "Sat Jan  1 00:00:00 2000"},
    };
    for (const auto& c : cases) {
        // The date text is 24 characters long and needs one more byte for its terminator.
        char date[25];
        ASSERT_TRUE(FormatBuildStamp(reinterpret_cast<const uint8_t*>(c.stamp), date)) << c.stamp;
        EXPECT_STREQ(date, c.date) << c.stamp;
        CypressStatusPageT page{};
        std::memcpy(page.b, c.stamp, 10);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // text begins with the date.
        EXPECT_EQ(Text(page).rfind(std::string("Build: ") + c.date + ", ", 0), 0u) << Text(page);
    }
}

// A stamp that is no valid date (an unprogrammed chip's 0xFF, blanks or zeros, a character
// that is no digit, or a field the calendar would have to carry over) gives no date: the
// status text shows the stamp's characters as they stand.
TEST(PageText, BuildStampThatIsNoDateIsShownAsItStands) {
    using namespace BrakkaUsbStuff;
    // The cases are std::string because some contain zero bytes, at which a plain C string would
    // end. Each is ten characters long, the number of bytes copied into the page below.
    const std::string cases[] = {
        std::string(10, '\xFF'), // unprogrammed
        std::string(10, ' '),    // blanks
        std::string(10, '\0'),   // zero bytes
        "0000000000",            // day 0, month 0
        "3102241435",            // 31 Feb
        "3104231200",            // 31 Apr
        "0113230000",            // month 13
        "4001240000",            // day 40
        "1506232500",            // hour 25
        "1506231260",            // minute 60
        "0703241G35",            // no digit
        "07 3241435",            // blank inside
    };
    for (const std::string& stamp : cases) {
        char date[25];
        EXPECT_FALSE(FormatBuildStamp(reinterpret_cast<const uint8_t*>(stamp.data()), date))
            << stamp;
        CypressStatusPageT page{};
        std::memcpy(page.b, stamp.data(), 10);
        // The raw form shows the time first, then the date: 3102241435 becomes "Built at 1435 on
        // 310224, ". Nothing is converted, so zero or 0xFF bytes must appear in the text
        // unchanged.
        const std::string expected =
            "Built at " + stamp.substr(6, 4) + " on " + stamp.substr(0, 6) + ", ";
        EXPECT_EQ(Text(page).rfind(expected, 0), 0u) << Text(page);
    }
}

// A scale factor of 0 is an infinite speed, as 125 / 0 is; only 65535 means stopped.
TEST(PageText, CarriageSpeedFollowsTheScaleFactor) {
    using namespace BrakkaUsbStuff;
    // The speed in mm/sec is 125000 divided by the scale factor, so 250 gives 500. A zeroed page
    // divides by zero and must print inf.
    BallScrewCommandPageT command{};
    EXPECT_NE(Text(command).find("ScaleFactor=0 (inf mm/sec)"), std::string::npos) << Text(command);
    // The formula would give about 1.9 mm/sec here, so 65535 has to be handled before the
    // division.
    command.SetU16(0, 65535);
    EXPECT_NE(Text(command).find("ScaleFactor=65535 (0 mm/sec)"), std::string::npos)
        << Text(command);
    command.SetU16(0, 250);
    EXPECT_NE(Text(command).find("ScaleFactor=250 (500 mm/sec)"), std::string::npos)
        << Text(command);

    // In a program the speed is in m/sec, 125 divided by the scale factor: 250 gives 0.5. The
    // operand is two bytes, high byte first. SetScaleFactor_2 with operand 0 stands for a factor
    // of 0.5, so its speed is 125 / 0.5 = 250 and not infinite.
    const struct {
        uint8_t op, hi, lo;
        const char* text;
    } cases[] = {
        {SetScaleFactor_0, 0, 0, " 0 (ScaleFactor=0, inf m/sec)"},
        {SetScaleFactor_0, 0xFF, 0xFF, " 65535 (ScaleFactor=65535, 0 m/sec)"},
        {SetScaleFactor_2, 0, 0, " 0 (ScaleFactor=0.5, 250 m/sec)"},
        {SetScaleFactor_0, 0, 250, " 250 (ScaleFactor=250, 0.5 m/sec)"},
    };
    for (const auto& c : cases) {
        CypressInstructionPageT program{};
        program.b[2] = c.op;
        program.b[3] = c.hi;
        program.b[4] = c.lo;
        program.b[5] = Stop;
        const std::string text = Text(program);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST(Guid, TextFormsParseAlikeAndBadTextsAreNotGood) {
    BrakkaGuidC plain("F618A337-2B7A-4115-AEAF-578A16A66677");
    BrakkaGuidC braced("{F618A337-2B7A-4115-AEAF-578A16A66677}");
    BrakkaGuidC lower("f618a337-2b7a-4115-aeaf-578a16a66677");
    ASSERT_TRUE(plain.IsGood());
    EXPECT_TRUE(plain == braced);
    EXPECT_TRUE(plain == lower);
    EXPECT_FALSE(plain != lower);
    // The object returns the text it was built from, without normalising case or braces.
    EXPECT_STREQ(static_cast<const char*>(plain), "F618A337-2B7A-4115-AEAF-578A16A66677");

    // The bad texts are a missing dash, a digit that is not hex, a brace left open and a lone
    // brace. Each is still kept as text, so that a message can show what was given.
    for (const char* bad :
         {"F618A337-2B7A-4115-AEAF578A16A66677", "F618A337-2B7A-4115-AEAF-578A16A6667G",
          "{F618A337-2B7A-4115-AEAF-578A16A66677", "{"}) {
        BrakkaGuidC guid(bad);
        EXPECT_FALSE(guid.IsGood()) << bad;
        EXPECT_STREQ(static_cast<const char*>(guid), bad);
    }
    // Two bad GUIDs are neither equal nor unequal. Code must therefore not treat != as the
    // opposite of == without checking IsGood first.
    BrakkaGuidC a("nonsense"), b("rubbish");
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a != b);

    // Built from a value there is no original text to keep, so one is generated, in lower case and
    // with braces.
    BrakkaGuidC fromValue(static_cast<_GUID>(plain));
    EXPECT_STREQ(static_cast<const char*>(fromValue), "{f618a337-2b7a-4115-aeaf-578a16a66677}");
    std::ostringstream os;
    // PrintPlain drops leading zeros in the groups: 0000a337 prints as a337 and 0b7a as b7a. The
    // groups have no fixed width in this form.
    BrakkaGuidC::PrintPlain(
        os, static_cast<_GUID>(BrakkaGuidC("0000a337-0b7a-4115-aeaf-578a16a66677")));
    EXPECT_EQ(os.str(), "a337-b7a-4115-aeaf-578a16a66677");
}

TEST(Guid, ExtractionIntoAValueStoresOnlyWhatParses) {
    const _GUID engine = static_cast<_GUID>(BrakkaGuidC(BrakkaGuidC::kEngineGuidText));
    struct Case {
        const char* text;
        bool good;
        const char* rest; // what the stream still holds after a good read
    };
    const Case cases[] = {
        {"{F618A337-2B7A-4115-AEAF-578A16A66677} tail", true, " tail"},
        {"f618a337-2b7a-4115-aeaf-578a16a66677", true, ""},
        {"{f618a337-2b7a-4115-aeaf-578a16a66677}{", true, "{"},
        {"{F618A337-2B7A-4115-AEAF-578A16A66677", false, nullptr},
        {"{-F618A337-2B7A-4115-AEAF-578A16A66677}", false, nullptr},
        {"F618A337-2B7A-4115-AEAF578A16A66677", false, nullptr},
        {"F618A337-2B7A-4115-AEAF-578A16A6667G", false, nullptr},
        {"zz18A337-2B7A-4115-AEAF-578A16A66677", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        _GUID target{};
        // Marks are set in the first field and the last byte, with zeros between them. A failed
        // read that stored even part of its result would disturb one of the values checked below.
        target.Data1 = 0x5EED;
        target.Data4[7] = 0x77;
        std::istringstream is{std::string(c.text)};
        // Fill and width get values other than the defaults, so a read that changes them and
        // forgets to restore them is noticed.
        is.fill('*');
        is.width(5);
        is >> target;
        EXPECT_EQ(!is.fail(), c.good) << c.text;
        if (c.good) {
            EXPECT_EQ(std::memcmp(&target, &engine, sizeof target), 0) << c.text;
            // The stream buffer iterators do not skip white space, so the blank before "tail" is
            // kept. This shows that the read stops right after the last digit or closing brace.
            std::string rest((std::istreambuf_iterator<char>(is)),
                             std::istreambuf_iterator<char>());
            EXPECT_EQ(rest, c.rest) << c.text;
        } else {
            EXPECT_EQ(target.Data1, 0x5EEDu) << c.text;
            EXPECT_EQ(target.Data4[7], 0x77) << c.text;
            EXPECT_EQ(target.Data2, 0) << c.text;
        }
        // The stream's own settings come back: decimal input, its fill, its width.
        EXPECT_EQ(is.flags() & std::ios::basefield, std::ios::dec) << c.text;
        EXPECT_EQ(is.fill(), '*') << c.text;
        EXPECT_EQ(is.width(), 5) << c.text;
    }

    // Two values from one stream, the second into a value the first filled.
    std::istringstream two("{00000000-0000-0000-0000-000000000001} "
                           "f618a337-2b7a-4115-aeaf-578a16a66677 17");
    _GUID value{};
    two >> value;
    EXPECT_EQ(value.Data4[7], 1);
    // The earlier value is reused, so the comparison fails if the second read leaves any of its
    // bytes behind.
    two >> value;
    EXPECT_EQ(std::memcmp(&value, &engine, sizeof value), 0);
    int after = 0;
    two >> after;
    // A stream left in hex mode would read 17 as 23.
    EXPECT_EQ(after, 17) << "the number after the GUIDs is read in decimal";
}

TEST(SerialPatch, DescriptorWalkIsBoundedByTheMapAndItsDefinedBytes) {
    // Byte 16 is the index of the serial number string, here 1. The language descriptor is string
    // 0, so the string after it is the one to patch.
    const Bytes device = {18, 1, 0, 2, 0, 0, 0, 64, 0x58, 0x4B, 1, 0, 0, 1, 0, 0, 1, 1};
    const Bytes languages = {4, 3, 9, 4};
    Bytes serial = {22, 3};
    // Ten two-byte characters and the two-byte header make the 22 bytes declared in the first
    // byte.
    for (int i = 0; i < 10; ++i) {
        serial.push_back('0');
        serial.push_back(0);
    }
    const unsigned short number[10] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
    struct Case {
        const char* name;
        std::vector<Bytes> descriptors;
        unsigned definedExtra; // defined bytes after the descriptors
        KxErrors::KxErrorT expected;
    };
    Bytes longSerial = serial;
    // The length byte is raised together with the text: 2 + 12 * 2 = 26. The descriptor is
    // consistent in itself and is refused because the new number has ten characters.
    longSerial[0] = 26;
    longSerial.insert(longSerial.end(), {'1', 0, '2', 0});
    Bytes badDevice = device;
    badDevice[0] = 17;
    const Case cases[] = {
        {"patched", {device, languages, serial}, 18, KxErrors::e_NoError},
        {"serial of 26 bytes",
         {device, languages, longSerial},
         18,
         KxErrors::e_DescriptorStringSizeError},
        {"zero length", {device, Bytes{0, 3}}, 18, KxErrors::e_NoSerialNumberStringDescriptor},
        {"bad device descriptor", {badDevice}, 18, KxErrors::e_BadDescriptor},
        {"walk into undefined bytes", {device, languages}, 0, KxErrors::e_BadDescriptor},
        {"bad string length", {device, Bytes{3, 3, 0}}, 18, KxErrors::e_DescriptorStringSizeError},
    };
    for (const Case& c : cases) {
        // Both arrays cover the 64 KB map. The second holds a flag for each byte of the first,
        // telling whether that byte has been defined.
        std::vector<unsigned char> memory(65536), defined(65536);
        // The device descriptor is placed at 0x100, where the walk expects to find it.
        unsigned at = 0x100;
        for (const Bytes& d : c.descriptors)
            for (unsigned char b : d) {
                memory[at] = b;
                defined[at++] = 1;
            }
        // These bytes are defined but hold zeros, so a walk that goes past the last descriptor
        // meets a length of 0. With definedExtra 0 it meets undefined bytes instead, which gives a
        // different error.
        for (unsigned i = 0; i < c.definedExtra; ++i)
            defined[at + i] = 1;
        EXPECT_EQ(BrakkaUsbC::PatchSerialNumber(memory.data(), defined.data(), number), c.expected)
            << c.name;
        if (c.expected == 0) {
            // The first serial character lies behind 18 bytes of device descriptor, 4 of languages
            // and the 2-byte string header, at 0x118.
            EXPECT_EQ(memory[0x100 + 18 + 4 + 2], 'A');
        }
    }

    // Descriptors that run to the very end of the 64 KB map.
    std::vector<unsigned char> memory(65536, 0), defined(65536, 1);
    std::copy(device.begin(), device.end(), memory.begin() + 0x100);
    // Fills the rest of the map with the shortest string descriptors, a header of length 2 and
    // type 3 without text. The last one starts at 65534 and ends exactly at the end of the map.
    // The defined flags are set throughout, so they give the walk no reason to stop.
    for (unsigned at = 0x100 + 18; at + 2 <= 65536; at += 2) {
        memory[at] = 2;
        memory[at + 1] = 3;
    }
    memory[0x100 + 16] = 200; // a string index never reached
    EXPECT_NE(BrakkaUsbC::PatchSerialNumber(memory.data(), defined.data(), number), 0);
}

} // namespace
