/*
 * Checks that a file's bytes form a CMS ContentInfo holding SignedData closely enough for a reader
 * to take it, without building anything from it. checkReadableStructure runs one Walk over the
 * file. Walk's methods descend field by field, and each one consumes from a ByteView it is given
 * by reference. The first refusal records the only fault that is kept, and every caller then
 * returns false up the chain. Beyond the framing, it checks the content rules of the universal
 * types and that Name text converts to UTF-8. BER strings sent in segments are followed to a
 * bounded depth.
 */
#include "cades/readable.hpp"

#include <vector>

#include <fmt/format.h>

#include "cades/oids.hpp"
#include "platform/bytes.hpp"

namespace tarvikvx::cades {

namespace der = platform::der;
using der::ByteView;
using der::Element;
using platform::equalBytes;
using platform::fail;

namespace {

// Class values as they sit in the top two bits of a tag byte.
constexpr unsigned char kUniversal = 0x00;
constexpr unsigned char kContext = 0x80;

// Universal tag numbers.
enum : unsigned {
    kBoolean = 1,
    kInteger = 2,
    kBitString = 3,
    kOctetString = 4,
    kNull = 5,
    kOid = 6,
    kEnumerated = 10,
    kUtf8String = 12,
    kSequence = 16,
    kSet = 17,
    kPrintableString = 19,
    kT61String = 20,
    kIa5String = 22,
    kUtcTime = 23,
    kGeneralizedTime = 24,
    kVisibleString = 26,
    kUniversalString = 28,
    kBmpString = 30,
};

// A reader gives up on a Name longer than this.
constexpr size_t kNameLimit = platform::MiB;
// How deep a reader follows string segments inside segments.
constexpr int kStringNesting = 5;

// Bit 5, the constructed flag, is dropped by both helpers. So 0x30 and 0x10 both give class 0x00
// and number 16, and a check by class and number accepts either form.
unsigned classOf(unsigned char tag) { return tag & 0xC0; }
unsigned numberOf(unsigned char tag) { return tag & 0x1F; }
bool has(const Element& e, unsigned char cls, unsigned number)
{
    return classOf(e.tag) == cls && numberOf(e.tag) == number;
}
// Whether the next element carries this class and number, constructed or not: a reader matches
// optional fields on class and number and only then looks at the form.
bool nextIs(ByteView rest, unsigned char cls, unsigned number)
{
    // An empty rest means an optional field is absent. Only the first tag byte is looked at, and
    // nothing is consumed.
    return !rest.empty() && classOf(rest[0]) == cls && numberOf(rest[0]) == number;
}

// Which universal types a Name's attribute value may have (the directory string types and those a
// reader keeps as unknown), by tag number.
bool directoryStringTag(unsigned number)
{
    // Only the tag number is tested here; name() checks separately that the class is universal.
    switch (number) {
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
        return true;
    default:
        return false;
    }
}

// Excludes the surrogate range D800–DFFF and everything above 10FFFF.
bool unicodeScalar(std::uint32_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }

// RFC 3629: shortest forms only, no surrogates, nothing past U+10FFFF.
bool validUtf8(ByteView s)
{
    // Example: C0 80 gives n=1, v=0 and least=0x80, so it is refused as an overlong form. ED A0 80
    // decodes to v=0xD800 and is refused as a surrogate.
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t n = 0;
        std::uint32_t v = 0;
        std::uint32_t least = 0;
        if ((b & 0xE0) == 0xC0) {
            n = 1, v = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2, v = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3, v = b & 0x07, least = 0x10000;
        } else {
            // A stray continuation byte (10xxxxxx) or a lead byte of F8 or above ends up here.
            return false;
        }
        // s.size()-i-1 counts the bytes after the lead byte. It cannot underflow because i <
        // s.size().
        if (s.size() - i - 1 < n)
            return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            v = (v << 6) | (s[i + k] & 0x3F);
        }
        if (v < least || !unicodeScalar(v))
            return false;
        i += n + 1;
    }
    return true;
}

// Text a reader turns into UTF-8 when it compares Names; other types are compared as they stand.
bool convertsToUtf8(unsigned number, ByteView s)
{
    switch (number) {
    case kUtf8String:
        return validUtf8(s);
    case kBmpString:
        // Each two-byte unit is checked on its own. Any unit in D800–DFFF fails, so a surrogate
        // pair is refused as well. An odd length never reaches this loop because universalValue
        // refuses it first.
        for (size_t i = 0; i + 1 < s.size(); i += 2)
            if (!unicodeScalar(static_cast<std::uint32_t>(s[i]) << 8 | s[i + 1]))
                return false;
        return true;
    case kUniversalString:
        // Each four-byte group is read as one big-endian code point.
        for (size_t i = 0; i + 3 < s.size(); i += 4) {
            const std::uint32_t v = static_cast<std::uint32_t>(s[i]) << 24 |
                static_cast<std::uint32_t>(s[i + 1]) << 16 | static_cast<std::uint32_t>(s[i + 2]) << 8 | s[i + 3];
            if (!unicodeScalar(v))
                return false;
        }
        return true;
    default:
        return true; // one byte per character, any byte
    }
}

// Walks the encoding and keeps the first fault. Every step returns false once something is wrong;
// nothing is allocated unless a string arrives in segments.
class Walk {
public:
    // Points at the reason for the first refusal. It stays null while every step succeeds.
    const char* fault = nullptr;

    // contentType is compared as a whole encoded element, tag and length included, against
    // oid::kSignedData.
    bool signedDataFile(ByteView file)
    {
        Element ci;
        if (!sequence(file, ci, "ContentInfo"))
            return false;
        // `in` is the ContentInfo's content. contentType and content are taken from it in that
        // order.
        ByteView in = ci.content;
        Element type;
        if (!take(in, type, "contentType") || !equalBytes(type.raw, oid::kSignedData))
            return refuse("content type is not signed data");
        Element content;
        if (!take(in, content, "content") || !has(content, kContext, 0))
            return refuse("content is not [0]");
        // [0] is an explicit tag here, so it must be constructed and wrap exactly one SignedData.
        if (!content.constructed())
            return refuse("content [0] not constructed");
        ByteView inner = content.content;
        Element sd;
        if (!sequence(inner, sd, "SignedData") || !signedData(sd.content))
            return false;
        if (!inner.empty())
            return refuse("bytes after SignedData inside [0]");
        return in.empty() || refuse("bytes after content inside ContentInfo");
    }

private:
    // A reused buffer for segmented strings. The text that stringContent returns for one of them
    // points into it, so it must be used before the next constructed string is read.
    std::vector<unsigned char> segments_;

    // Keeps only the first reason, so the reported fault is the deepest place where the walk first
    // failed. It always returns false, which lets callers write `return check || refuse(...)`.
    bool refuse(const char* why)
    {
        if (fault == nullptr)
            fault = why;
        return false;
    }

    // The next element of `rest`, which is used up by it.
    bool take(ByteView& rest, Element& e, const char* what)
    {
        // An empty rest where an element is needed is refused under the field's own name.
        if (rest.empty())
            return refuse(what);
        const platform::Result<Element> read = der::readElement(rest, der::Lengths::definite);
        if (!read)
            return refuse(what);
        // No signer writes these; a reader would take some of them.
        if (numberOf(read->tag) == 0x1F)
            return refuse("high tag number");
        if (read->tag == 0)
            return refuse("universal tag 0");
        e = *read;
        // rest moves past the whole element, header and content, because raw is the element's full
        // encoding.
        rest = rest.subspan(e.raw.size());
        return true;
    }

    bool sequence(ByteView& rest, Element& e, const char* what)
    {
        if (!take(rest, e, what))
            return false;
        // Needs the exact byte 0x30 (universal, constructed, 16), while listOf would also accept
        // the primitive 0x10.
        return e.tag == 0x30 || refuse(what);
    }

    // SEQUENCE OF and SET OF: matched on class and number; a reader does not look at the form.
    bool listOf(ByteView& rest, Element& e, unsigned char cls, unsigned number, const char* what)
    {
        if (!take(rest, e, what))
            return false;
        return has(e, cls, number) || refuse(what);
    }

    // A string's content, from BER segments when it is constructed. Segments may carry any tag.
    bool stringContent(const Element& e, ByteView& out)
    {
        // A primitive string yields a view into the input and copies nothing.
        if (!e.constructed()) {
            out = e.content;
            return true;
        }
        // Segments are joined in order into segments_, whatever tags they carry.
        segments_.clear();
        if (!collect(e.content, 0))
            return false;
        out = segments_;
        return true;
    }
    bool collect(ByteView content, int depth)
    {
        while (!content.empty()) {
            Element s;
            if (!take(content, s, "string segment"))
                return false;
            if (s.constructed()) {
                // Depth starts at 0 for the outer string's content. At most five levels of
                // constructed segments are followed below it, and a sixth is refused.
                if (depth >= kStringNesting)
                    return refuse("string segments nested too deep");
                if (!collect(s.content, depth + 1))
                    return false;
            } else {
                segments_.insert(segments_.end(), s.content.begin(), s.content.end());
            }
        }
        return true;
    }

    bool integerContent(ByteView c)
    {
        if (c.empty())
            return refuse("empty INTEGER");
        // Example: 00 7F and FF 80 are refused because their first byte adds nothing. 00 80 (128)
        // and FF 7F (-129) pass.
        if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0)))
            return refuse("INTEGER not minimal");
        return true;
    }

    bool oidContent(ByteView c)
    {
        // A final byte with its high bit set leaves the last component unfinished.
        if (c.empty() || (c.back() & 0x80) != 0)
            return refuse("bad OBJECT IDENTIFIER");
        // A 0x80 at the start of a component, either the first byte or one after a byte ending a
        // component, is a leading zero group, as in 80 01.
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i] == 0x80 && (i == 0 || (c[i - 1] & 0x80) == 0))
                return refuse("OBJECT IDENTIFIER component not minimal");
        return true;
    }

    // The content rules of a universal type; `text` receives a string's content.
    bool universalValue(unsigned number, const Element& e, ByteView* text = nullptr)
    {
        // For SEQUENCE and SET only the form is checked; their contents are not walked here.
        switch (number) {
        case kSequence:
        case kSet:
            return e.constructed() || refuse("SEQUENCE or SET not constructed");
        case kBoolean:
        case kInteger:
        case kNull:
        case kOid:
        case kEnumerated:
            if (e.constructed())
                return refuse("constructed where primitive is required");
            if (number == kBoolean)
                return e.content.size() == 1 || refuse("BOOLEAN not one byte");
            if (number == kNull)
                return e.content.empty() || refuse("NULL with content");
            if (number == kOid)
                return oidContent(e.content);
            // ENUMERATED falls through to the same minimal-encoding rule as INTEGER.
            return integerContent(e.content);
        default:
            break;
        }
        ByteView c;
        if (!stringContent(e, c))
            return false;
        // The first content byte of a BIT STRING counts the unused bits, 0 to 7, and an empty one
        // lacks that byte. The length rules below apply to the joined content when the string came
        // in segments.
        if (number == kBitString && (c.empty() || c[0] > 7))
            return refuse("bad BIT STRING");
        if (number == kBmpString && c.size() % 2 != 0)
            return refuse("BMPString of odd length");
        if (number == kUniversalString && c.size() % 4 != 0)
            return refuse("UniversalString length not a multiple of 4");
        // 13 is the length of YYMMDDHHMMSSZ and 15 that of YYYYMMDDHHMMSSZ. Only the length is
        // checked, not the digits.
        if (number == kUtcTime && c.size() < 13)
            return refuse("UTCTime too short");
        if (number == kGeneralizedTime && c.size() < 15)
            return refuse("GeneralizedTime too short");
        if (text != nullptr)
            *text = c;
        return true;
    }

    bool typed(ByteView& rest, unsigned number, const char* what)
    {
        Element e;
        if (!take(rest, e, what))
            return false;
        // A wrong tag is refused under the field's name before any content rule is applied.
        if (!has(e, kUniversal, number))
            return refuse(what);
        return universalValue(number, e);
    }

    bool integer(ByteView& rest, const char* what) { return typed(rest, kInteger, what); }
    bool oid(ByteView& rest, const char* what) { return typed(rest, kOid, what); }

    // A version number a reader keeps in 32 bits.
    bool smallInteger(ByteView& rest, const char* what)
    {
        Element e;
        // Unlike typed(), this needs the exact byte 0x02, so a constructed INTEGER is refused.
        // Example: 2147483648 encodes as 00 80 00 00 00, which is minimal but five bytes long, so
        // it is refused.
        if (!take(rest, e, what) || e.tag != 0x02)
            return refuse(what);
        if (!integerContent(e.content))
            return false;
        return e.content.size() <= 4 || refuse("version out of range");
    }

    // ANY: universal types by their own rules, other classes as they stand.
    bool any(ByteView& rest, const char* what)
    {
        Element e;
        if (!take(rest, e, what))
            return false;
        // Context, application and private tags are accepted without looking inside.
        if (classOf(e.tag) != kUniversal)
            return true;
        return universalValue(numberOf(e.tag), e);
    }

    bool algorithm(ByteView& rest, const char* what)
    {
        Element s;
        if (!sequence(rest, s, what))
            return false;
        ByteView in = s.content;
        if (!oid(in, what))
            return false;
        // Parameters are optional, and at most one element may follow the OID.
        if (!in.empty() && !any(in, what))
            return false;
        return in.empty() || refuse("bytes after AlgorithmIdentifier parameters");
    }

    bool time(ByteView& rest, const char* what)
    {
        Element e;
        if (!take(rest, e, what))
            return false;
        if (!has(e, kUniversal, kUtcTime) && !has(e, kUniversal, kGeneralizedTime))
            return refuse(what);
        return universalValue(numberOf(e.tag), e);
    }
    static bool nextIsTime(ByteView rest)
    {
        return nextIs(rest, kUniversal, kUtcTime) || nextIs(rest, kUniversal, kGeneralizedTime);
    }

    bool name(ByteView& rest, const char* what)
    {
        Element n;
        if (!listOf(rest, n, kUniversal, kSequence, what))
            return false;
        // The limit counts the whole Name encoding, header included.
        if (n.raw.size() > kNameLimit)
            return refuse("Name too long");
        ByteView rdns = n.content;
        while (!rdns.empty()) {
            Element rdn;
            if (!listOf(rdns, rdn, kUniversal, kSet, "RelativeDistinguishedName"))
                return false;
            ByteView atvs = rdn.content;
            while (!atvs.empty()) {
                Element atv;
                if (!sequence(atvs, atv, "AttributeTypeAndValue"))
                    return false;
                ByteView in = atv.content;
                Element value;
                // Each AttributeTypeAndValue must be exactly an OID and one value.
                if (!oid(in, "attribute type") || !take(in, value, "attribute value"))
                    return false;
                if (!in.empty())
                    return refuse("bytes after attribute value");
                if (classOf(value.tag) != kUniversal || !directoryStringTag(numberOf(value.tag)))
                    return refuse("attribute value of a type a Name cannot hold");
                ByteView text;
                // The text comes back as joined segments when the value is constructed. It is used
                // at once, before segments_ is reused.
                if (!universalValue(numberOf(value.tag), value, &text))
                    return false;
                if (!convertsToUtf8(numberOf(value.tag), text))
                    return refuse("Name text that does not convert to UTF-8");
            }
        }
        return true;
    }

    bool extensions(ByteView list)
    {
        while (!list.empty()) {
            Element ext;
            if (!sequence(list, ext, "Extension"))
                return false;
            ByteView in = ext.content;
            if (!oid(in, "extnID"))
                return false;
            // critical is optional and is recognized only by its BOOLEAN class and number.
            if (nextIs(in, kUniversal, kBoolean) && !typed(in, kBoolean, "critical"))
                return false;
            if (!typed(in, kOctetString, "extnValue"))
                return false;
            if (!in.empty())
                return refuse("bytes after extnValue");
        }
        return true;
    }

    // [n] EXPLICIT SEQUENCE OF Extension.
    bool explicitExtensions(ByteView& rest)
    {
        Element wrapper;
        if (!take(rest, wrapper, "extensions"))
            return false;
        // An explicit tag wraps another element, so a primitive form cannot be right.
        if (!wrapper.constructed())
            return refuse("explicit tag not constructed");
        ByteView in = wrapper.content;
        Element list;
        if (!listOf(in, list, kUniversal, kSequence, "Extensions") || !extensions(list.content))
            return false;
        return in.empty() || refuse("bytes after Extensions");
    }

    bool implicitBitString(ByteView& rest)
    {
        Element e;
        // [1] and [2] are implicit, so the content is held to the BIT STRING rules whatever the
        // tag byte says.
        return take(rest, e, "unique identifier") && universalValue(kBitString, e);
    }

    bool certificate(const Element& cert)
    {
        ByteView in = cert.content;
        Element tbs;
        if (!sequence(in, tbs, "tbsCertificate") || !tbsCertificate(tbs.content))
            return false;
        if (!algorithm(in, "signatureAlgorithm") || !typed(in, kBitString, "signatureValue"))
            return false;
        return in.empty() || refuse("bytes after certificate signature");
    }

    bool tbsCertificate(ByteView in)
    {
        // version is optional, as an explicit [0] holding one INTEGER.
        if (nextIs(in, kContext, 0)) {
            Element v;
            if (!take(in, v, "version"))
                return false;
            if (!v.constructed())
                return refuse("explicit tag not constructed");
            ByteView vin = v.content;
            if (!integer(vin, "version"))
                return false;
            if (!vin.empty())
                return refuse("bytes after version");
        }
        if (!integer(in, "serialNumber") || !algorithm(in, "signature") || !name(in, "issuer"))
            return false;
        Element validity;
        if (!sequence(in, validity, "validity"))
            return false;
        ByteView vin = validity.content;
        if (!time(vin, "notBefore") || !time(vin, "notAfter"))
            return false;
        if (!vin.empty())
            return refuse("bytes after validity");
        if (!name(in, "subject"))
            return false;
        Element spki;
        if (!sequence(in, spki, "subjectPublicKeyInfo"))
            return false;
        ByteView kin = spki.content;
        if (!algorithm(kin, "public key algorithm") || !typed(kin, kBitString, "subjectPublicKey"))
            return false;
        if (!kin.empty())
            return refuse("bytes after subjectPublicKey");
        // The optional trailing fields are taken only in the order [1], [2], [3]. Any other order
        // leaves bytes behind, which the last line refuses.
        if (nextIs(in, kContext, 1) && !implicitBitString(in))
            return false;
        if (nextIs(in, kContext, 2) && !implicitBitString(in))
            return false;
        if (nextIs(in, kContext, 3) && !explicitExtensions(in))
            return false;
        return in.empty() || refuse("bytes after TBSCertificate fields");
    }

    bool crl(const Element& list)
    {
        ByteView in = list.content;
        Element tbs;
        if (!sequence(in, tbs, "tbsCertList") || !tbsCertList(tbs.content))
            return false;
        if (!algorithm(in, "signatureAlgorithm") || !typed(in, kBitString, "signatureValue"))
            return false;
        return in.empty() || refuse("bytes after CRL signature");
    }

    bool tbsCertList(ByteView in)
    {
        // The CRL version is optional and is recognized by the INTEGER tag alone.
        if (nextIs(in, kUniversal, kInteger) && !integer(in, "version"))
            return false;
        if (!algorithm(in, "signature") || !name(in, "issuer") || !time(in, "thisUpdate"))
            return false;
        // nextUpdate is optional and is recognized by either time tag.
        if (nextIsTime(in) && !time(in, "nextUpdate"))
            return false;
        if (nextIs(in, kUniversal, kSequence)) {
            Element revoked;
            if (!listOf(in, revoked, kUniversal, kSequence, "revokedCertificates"))
                return false;
            ByteView entries = revoked.content;
            while (!entries.empty()) {
                Element entry;
                if (!sequence(entries, entry, "revoked certificate"))
                    return false;
                ByteView ein = entry.content;
                if (!integer(ein, "userCertificate") || !time(ein, "revocationDate"))
                    return false;
                // Only one element, crlEntryExtensions, may follow revocationDate. Anything after
                // it is refused below.
                if (!ein.empty()) {
                    Element exts;
                    if (!listOf(ein, exts, kUniversal, kSequence, "crlEntryExtensions") || !extensions(exts.content))
                        return false;
                }
                if (!ein.empty())
                    return refuse("bytes after crlEntryExtensions");
            }
        }
        if (nextIs(in, kContext, 0) && !explicitExtensions(in))
            return false;
        return in.empty() || refuse("bytes after TBSCertList fields");
    }

    // OtherCertificateFormat and OtherRevocationInfoFormat: a type and, optionally, one value.
    bool otherFormat(const Element& e)
    {
        if (!e.constructed())
            return refuse("other format not constructed");
        ByteView in = e.content;
        if (!oid(in, "other format"))
            return false;
        if (!in.empty() && !any(in, "other format value"))
            return false;
        return in.empty() || refuse("bytes after other format value");
    }

    bool certificateChoice(const Element& e)
    {
        if (has(e, kUniversal, kSequence))
            return (e.constructed() || refuse("certificate not constructed")) && certificate(e);
        // Attribute certificates under [0], [1] and [2] are checked only for being constructed;
        // their contents are not walked.
        if (has(e, kContext, 0) || has(e, kContext, 1) || has(e, kContext, 2))
            return e.constructed() || refuse("attribute certificate not constructed");
        if (has(e, kContext, 3))
            return otherFormat(e);
        return refuse("not a CertificateChoices element");
    }

    bool revocationChoice(const Element& e)
    {
        if (has(e, kUniversal, kSequence))
            return (e.constructed() || refuse("CRL not constructed")) && crl(e);
        if (has(e, kContext, 1))
            return otherFormat(e);
        return refuse("not a RevocationInfoChoice element");
    }

    // Each value in attrValues is checked by any(), so universal values get their content rules
    // and other classes pass as they stand. An empty SET of values is accepted.
    bool attributes(ByteView list)
    {
        while (!list.empty()) {
            Element attr;
            if (!sequence(list, attr, "Attribute"))
                return false;
            ByteView in = attr.content;
            Element values;
            if (!oid(in, "attrType") || !listOf(in, values, kUniversal, kSet, "attrValues"))
                return false;
            if (!in.empty())
                return refuse("bytes after attrValues");
            ByteView vin = values.content;
            while (!vin.empty())
                if (!any(vin, "attribute value"))
                    return false;
        }
        return true;
    }

    bool signerInfo(ByteView in)
    {
        if (!smallInteger(in, "SignerInfo version"))
            return false;
        Element sid;
        if (!take(in, sid, "sid"))
            return false;
        // sid is either issuerAndSerialNumber, a SEQUENCE, or [0], an implicit OCTET STRING key
        // identifier.
        if (has(sid, kUniversal, kSequence)) {
            if (!sid.constructed())
                return refuse("issuerAndSerialNumber not constructed");
            ByteView sin = sid.content;
            if (!name(sin, "issuer") || !integer(sin, "serialNumber"))
                return false;
            if (!sin.empty())
                return refuse("bytes after serialNumber");
        } else if (has(sid, kContext, 0)) {
            if (!universalValue(kOctetString, sid))
                return false;
        } else {
            return refuse("not a SignerIdentifier");
        }
        if (!algorithm(in, "digestAlgorithm"))
            return false;
        // signedAttrs is optional, and its form is not checked. Its content is walked as a list of
        // Attributes.
        if (nextIs(in, kContext, 0)) {
            Element signedAttrs;
            if (!take(in, signedAttrs, "signedAttrs") || !attributes(signedAttrs.content))
                return false;
        }
        if (!algorithm(in, "signatureAlgorithm") || !typed(in, kOctetString, "signature"))
            return false;
        // The only thing allowed after the signature is [1] unsignedAttrs.
        if (!in.empty()) {
            Element unsignedAttrs;
            if (!listOf(in, unsignedAttrs, kContext, 1, "unsignedAttrs") || !attributes(unsignedAttrs.content))
                return false;
        }
        return in.empty() || refuse("bytes after unsignedAttrs");
    }

    bool signedData(ByteView in)
    {
        if (!smallInteger(in, "SignedData version"))
            return false;
        Element digestAlgorithms;
        if (!listOf(in, digestAlgorithms, kUniversal, kSet, "digestAlgorithms"))
            return false;
        // Each entry must be an AlgorithmIdentifier. An empty SET passes.
        for (ByteView algs = digestAlgorithms.content; !algs.empty();)
            if (!algorithm(algs, "digest algorithm"))
                return false;

        Element eci;
        if (!sequence(in, eci, "encapContentInfo"))
            return false;
        ByteView ein = eci.content;
        if (!oid(ein, "eContentType"))
            return false;
        // When eContent is absent, the content is detached. When present, it is an explicit [0]
        // holding one OCTET STRING, which may arrive in segments.
        if (!ein.empty()) {
            Element eContent;
            if (!take(ein, eContent, "eContent") || !has(eContent, kContext, 0))
                return refuse("eContent is not [0]");
            if (!eContent.constructed())
                return refuse("explicit tag not constructed");
            ByteView cin = eContent.content;
            if (!typed(cin, kOctetString, "eContent"))
                return false;
            if (!cin.empty())
                return refuse("bytes after eContent");
        }
        if (!ein.empty())
            return refuse("bytes after eContent");

        // certificates [0] and crls [1] are optional implicit SETs, recognized by class and
        // number. Each entry is checked as a CertificateChoices or a RevocationInfoChoice.
        if (nextIs(in, kContext, 0)) {
            Element certificates;
            if (!take(in, certificates, "certificates"))
                return false;
            for (ByteView certs = certificates.content; !certs.empty();) {
                Element c;
                if (!take(certs, c, "certificate") || !certificateChoice(c))
                    return false;
            }
        }
        if (nextIs(in, kContext, 1)) {
            Element crls;
            if (!take(in, crls, "crls"))
                return false;
            for (ByteView lists = crls.content; !lists.empty();) {
                Element c;
                if (!take(lists, c, "revocation info") || !revocationChoice(c))
                    return false;
            }
        }
        // signerInfos is required even when it holds no SignerInfo.
        Element signerInfos;
        if (!listOf(in, signerInfos, kUniversal, kSet, "signerInfos"))
            return false;
        for (ByteView infos = signerInfos.content; !infos.empty();) {
            Element si;
            if (!sequence(infos, si, "SignerInfo") || !signerInfo(si.content))
                return false;
        }
        return in.empty() || refuse("bytes after signerInfos");
    }
};

} // namespace

// Returns ok only when the whole walk succeeds. Otherwise the message carries Walk's first fault.
platform::Status checkReadableStructure(ByteView file)
{
    Walk walk;
    if (walk.signedDataFile(file))
        return platform::ok();
    return fail(fmt::format("not readable as CMS signed data: {}", walk.fault != nullptr ? walk.fault : "?"));
}

} // namespace tarvikvx::cades
