/*
 * Encodes OBJECT IDENTIFIER, INTEGER, OCTET STRING and time elements through wrapASN1. It reads
 * INTEGERs back by re-encoding them minimally and taking the content of the result. Both integer
 * encoders meet in the ByteView overload, which drops redundant sign bytes.
 */
#include "platform/der/primitives.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tarvikvx::platform::der {

namespace {

// Base-128, most significant group first, with the high bit set on every byte but the last: 840
// gives 0x86 0x48. Ten bytes hold every 7-bit group of a 64-bit value.
void appendBase128(Bytes& out, std::uint64_t v)
{
    unsigned char buf[10];
    size_t n = 0;
    do {
        buf[n++] = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n-- > 0)
        out.push_back(static_cast<unsigned char>(buf[n] | (n != 0 ? 0x80 : 0)));
}

} // namespace

Result<Bytes> encodeOid(std::string_view dotted)
{
    std::vector<std::uint64_t> arcs;
    std::string_view rest = dotted;
    while (true) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // An empty arc (as in "1..2" or after a trailing dot), trailing non-digits, or a value
        // beyond 64 bits fails.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size())
            return fail(fmt::format("bad object identifier \"{}\"", dotted));
        arcs.push_back(v);
        if (dot == std::string_view::npos)
            break;
        rest = rest.substr(dot + 1);
    }
    // The first two arcs share one subidentifier, first times 40 plus second, so "1.2" gives 42.
    // The last test keeps 2 * 40 + arcs[1] from overflowing.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > UINT64_MAX - 80)
        return fail(fmt::format("bad object identifier \"{}\"", dotted));
    Bytes content;
    appendBase128(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        appendBase128(content, arcs[i]);
    return wrapASN1(tag::oid, content);
}

Bytes encodeInteger(ByteView twosComplement)
{
    if (twosComplement.empty())
        return Bytes{tag::integer, 0x01, 0x00};
    size_t start = 0;
    // A leading 00 before a byte without its top bit, or FF before one with it, adds nothing.
    while (start + 1 < twosComplement.size() &&
           ((twosComplement[start] == 0x00 && (twosComplement[start + 1] & 0x80) == 0) ||
            (twosComplement[start] == 0xFF && (twosComplement[start + 1] & 0x80) != 0)))
        ++start;
    // 00 00 80 stops at 00 80, because 80 alone would be negative; FF FF 7F becomes FF 7F.
    return wrapASN1(tag::integer, twosComplement.subspan(start));
}

Bytes encodeInteger(std::int64_t value)
{
    unsigned char buf[8];
    // Big-endian in eight bytes: -1 becomes eight FF bytes, which shrink to 02 01 FF.
    for (int i = 0; i < 8; ++i)
        buf[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * (7 - i)));
    return encodeInteger(ByteView(buf, 8));
}

Result<Bytes> normalizeInteger(ByteView content)
{
    if (content.empty())
        return fail("asn1: empty integer");
    const Bytes encoded = encodeInteger(content);
    const Element e = TRY(readElement(encoded));
    return Bytes(e.content.begin(), e.content.end());
}

Result<std::int64_t> decodeSmallInteger(const Element& element)
{
    if (element.tag != tag::integer)
        return fail("asn1: not an integer");
    const Bytes v = TRY(normalizeInteger(element.content));
    if (v.size() > 8)
        return fail("asn1: integer too large");
    // Sign extension, starting from all ones when the top bit is set: content FF 7F yields -129.
    std::uint64_t u = (v[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (unsigned char b : v)
        u = (u << 8) | b;
    return static_cast<std::int64_t>(u);
}

Bytes encodeOctetString(ByteView content) { return wrapASN1(tag::octetString, content); }

Result<Bytes> encodeTime(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // Uses floor rather than a cast, so an instant before 1970 still gets a time of day from
    // 00:00:00 to 23:59:59 within its own day.
    const sys_seconds secs = floor<seconds>(when);
    const sys_days day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> hms(secs - day);
    const int y = static_cast<int>(ymd.year());
    const unsigned mo = static_cast<unsigned>(ymd.month());
    const unsigned d = static_cast<unsigned>(ymd.day());
    const auto h = hms.hours().count();
    const auto mi = hms.minutes().count();
    const auto s = hms.seconds().count();
    std::string text;
    unsigned char timeTag = 0;
    // 2049-12-31 23:59:59 gives "491231235959Z"; any moment in 2050 takes the four-digit
    // GeneralizedTime form.
    if (y >= 1950 && y <= 2049) {
        text = fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", y % 100, mo, d, h, mi, s);
        timeTag = tag::utcTime;
    } else if (y >= 0 && y <= 9999) {
        text = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", y, mo, d, h, mi, s);
        timeTag = tag::generalizedTime;
    } else {
        return fail(fmt::format("time out of range: year {}", y));
    }
    return wrapASN1(timeTag, ByteView(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

} // namespace tarvikvx::platform::der
