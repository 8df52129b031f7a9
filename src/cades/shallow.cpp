/*
 * Cuts a CMS signed-data file into parts without re-encoding anything. parseSignedDataShallow
 * reads the ContentInfo, requires the signedData type, parses the SignedData inside its [0] and
 * splits the SignerInfos SET into one Element per signer. parseSignerInfo and parseAttribute take
 * single elements further, and signerInfoMessageDigest chains them to reach the messageDigest
 * value. Results are views into the caller's buffer, which must outlive them; the serial number is
 * the exception and is normalized into its own bytes. Each parser reads fields in their fixed
 * ASN.1 order and fails with the field's name at the first missing field or wrong tag.
 */
#include "cades/shallow.hpp"

#include <algorithm>

#include "cades/oids.hpp"
#include "platform/bytes.hpp"
#include "platform/der/primitives.hpp"

namespace tarvikvx::cades {

namespace der = platform::der;
using platform::equalBytes;
using platform::fail;
using platform::Result;

// Only the first element is read. The [0] is kept whole, and its content is the SignedData
// encoding that parseSignedData takes.
Result<cmsContentInfo> parseContentInfo(der::ByteView bytes)
{
    // Anything after the ContentInfo is not part of the signature file.
    const der::Element outer = TRY(der::readElement(bytes));
    if (outer.tag != der::tag::sequence)
        return fail("ContentInfo is not a SEQUENCE");
    der::Reader r(outer.content);
    const der::Element type = TRY(r.next(der::tag::oid, "contentType"));
    // next demands the given tag, unlike optional, so a ContentInfo that carries only a type fails
    // at "content".
    const der::Element content = TRY(r.next(der::tag::context(0), "content"));
    return cmsContentInfo{type.raw, content};
}

// certificates [0] and crls [1] may be absent and are then left empty. The other fields are
// required and must appear in this order.
Result<cmsSignedData> parseSignedData(der::ByteView bytes)
{
    const der::Element outer = TRY(der::readElement(bytes));
    if (outer.tag != der::tag::sequence)
        return fail("SignedData is not a SEQUENCE");
    der::Reader r(outer.content);
    cmsSignedData sd;
    // Only the version becomes a number. Every other field stays a whole Element, so it can be
    // copied into a new file unchanged.
    sd.Version = TRY(der::decodeSmallInteger(TRY(r.next(der::tag::integer, "version"))));
    sd.DigestAlgorithms = TRY(r.next(der::tag::set, "digestAlgorithms"));
    sd.EncapContentInfo = TRY(r.next(der::tag::sequence, "encapContentInfo"));
    sd.Certificates = TRY(r.optional(der::tag::context(0)));
    sd.CRLs = TRY(r.optional(der::tag::context(1)));
    sd.SignerInfos = TRY(r.next(der::tag::set, "signerInfos"));
    return sd;
}

Result<ShallowSignedData> parseSignedDataShallow(der::ByteView file)
{
    const cmsContentInfo ci = TRY(parseContentInfo(file));
    // The comparison is on the complete OID element (type.raw), so oid::kSignedData must be a
    // complete encoding, tag and length included.
    if (!equalBytes(ci.ContentType, oid::kSignedData))
        return fail("not signedData");
    ShallowSignedData out;
    out.SignedData = TRY(parseSignedData(ci.Content.content));
    // An empty SignerInfos SET gives no elements and is refused below.
    out.SignerInfos = TRY(der::splitASN1Elements(out.SignedData.SignerInfos.content));
    if (out.SignerInfos.empty())
        return fail("no signer infos");
    return out;
}

Result<cmsSignerInfo> parseSignerInfo(der::ByteView bytes)
{
    const der::Element outer = TRY(der::readElement(bytes));
    if (outer.tag != der::tag::sequence)
        return fail("SignerInfo is not a SEQUENCE");
    der::Reader r(outer.content);
    cmsSignerInfo si;
    si.Version = TRY(der::decodeSmallInteger(TRY(r.next(der::tag::integer, "version"))));
    // Only issuer-and-serial identifies a signer here; a subject key identifier ([0]) fails this.
    const der::Element sid = TRY(r.next(der::tag::sequence, "issuerAndSerialNumber"));
    der::Reader sr(sid.content);
    si.IssuerAndSerial.Issuer = TRY(sr.next(der::tag::sequence, "issuer")).raw;
    si.IssuerAndSerial.Serial = TRY(der::normalizeInteger(TRY(sr.next(der::tag::integer, "serialNumber")).content));
    si.DigestAlgorithm = TRY(r.next(der::tag::sequence, "digestAlgorithm"));
    // A missing signedAttrs is accepted here; signerInfoMessageDigest is where its absence becomes
    // an error.
    si.SignedAttrs = TRY(r.optional(der::tag::context(0)));
    si.SignatureAlgorithm = TRY(r.next(der::tag::sequence, "signatureAlgorithm"));
    // Only the OCTET STRING's content is kept, which is the bare signature value.
    si.Signature = TRY(r.next(der::tag::octetString, "signature")).content;
    si.UnsignedAttrs = TRY(r.optional(der::tag::context(1)));
    return si;
}

// Type is the full OID element, for equalBytes against the oid constants. Values is the whole SET,
// left unsplit.
Result<cmsAttribute> parseAttribute(der::ByteView bytes)
{
    const der::Element outer = TRY(der::readElement(bytes));
    if (outer.tag != der::tag::sequence)
        return fail("Attribute is not a SEQUENCE");
    der::Reader r(outer.content);
    const der::Element type = TRY(r.next(der::tag::oid, "attrType"));
    const der::Element values = TRY(r.next(der::tag::set, "attrValues"));
    return cmsAttribute{type.raw, values};
}

// Parses the SignerInfo again from its encoding and scans the signed attributes in file order. It
// returns the first messageDigest it finds, and later duplicates are never examined. An empty [0]
// counts as missing.
Result<der::ByteView> signerInfoMessageDigest(der::ByteView signerInfo)
{
    const cmsSignerInfo si = TRY(parseSignerInfo(signerInfo));
    if (!si.SignedAttrs || si.SignedAttrs->content.empty())
        return fail("missing signed attributes");
    const std::vector<der::Element> attrs = TRY(der::splitASN1Elements(si.SignedAttrs->content));
    for (const der::Element& raw : attrs) {
        const cmsAttribute attr = TRY(parseAttribute(raw.raw));
        if (!equalBytes(attr.Type, oid::kMessageDigest))
            continue;
        const std::vector<der::Element> values = TRY(der::splitASN1Elements(attr.Values.content));
        // Exactly one value is allowed, and it must be an OCTET STRING. For files this program
        // writes, its content is the 32-byte SHA-256 of the content.
        if (values.size() != 1 || values[0].tag != der::tag::octetString)
            return fail("messageDigest is not one OCTET STRING");
        return values[0].content;
    }
    return fail("messageDigest attribute not found");
}

} // namespace tarvikvx::cades
