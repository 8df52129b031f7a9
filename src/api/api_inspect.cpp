/*
 * Answers signature inspection. The handler reads a multipart form within a memory budget and
 * takes the content and sign file parts. It parses the CMS signers with the given options and
 * writes the valid ones as JSON, with a count of the rest. writeSigner leaves out optional members
 * that are absent or empty. Times keep the offset they were recorded with, through inspectionTime.
 * Every refusal is a 400 carrying a code and a message.
 */
#include "api/api_inspect.hpp"

#include <span>

#include "cmsverify/asn1_time.hpp"
#include "platform/bytes.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"
#include "platform/time_format.hpp"

namespace tarvikvx {

namespace http = platform::http;
using cmsverify::SignerInfo;
using platform::json::JsonWriter;

namespace {

// Renders the UTC instant at the offset, in minutes, that the parsed time carried, so each time
// shows in its own zone.
std::string inspectionTime(const cmsverify::ZonedTime& t)
{
    return platform::timefmt::inspectionTime(t.utc, std::chrono::minutes(t.offsetMinutes));
}

void writeSigner(JsonWriter& w, const SignerInfo& s)
{
    w.beginObject();
    w.member("signerCommonName", s.Subject);
    w.member("signerSubject", s.Subject);
    w.member("signerSerial", s.SerialNumber);
    if (s.SigningTime)
        w.member("signedAt", inspectionTime(*s.SigningTime));
    if (!s.IssuerCommonName.empty())
        w.member("issuerCommonName", s.IssuerCommonName);
    if (s.ValidFrom)
        w.member("validFrom", inspectionTime(*s.ValidFrom));
    if (s.ValidTo)
        w.member("validTo", inspectionTime(*s.ValidTo));
    if (!s.KeyUsages.empty()) {
        w.key("keyUsages").beginArray();
        for (const std::string& u : s.KeyUsages)
            w.value(u);
        w.endArray();
    }
    // Written for every signer, unlike the optional members above.
    w.member("qualified", s.Qualified);
    if (!s.MaskedIdentityNo.empty())
        w.member("maskedIdentityNo", s.MaskedIdentityNo);
    w.endObject();
}

void badRequest(http::ResponseWriter& w, const char* code, const char* message)
{
    http::writeErrorBody(w, 400, {{"code", code}, {"message", message}});
}

} // namespace

std::string inspectResponseJSON(const std::vector<SignerInfo>& signers)
{
    JsonWriter w;
    // Invalid signers are only counted. For example, three signers with the second invalid give
    // two entries and invalidCount 1.
    long long invalid = 0;
    w.beginObject().key("signatures").beginArray();
    for (const SignerInfo& s : signers) {
        if (s.Valid)
            writeSigner(w, s);
        else
            ++invalid;
    }
    w.endArray();
    w.member("invalidCount", invalid);
    w.endObject();
    return w.finish();
}

http::Handler InspectSignatureHandler(cmsverify::Options options)
{
    return [options = std::move(options)](http::ResponseWriter& w, http::Request& r) {
        // The form, and with it every temporary file of the upload, lives until this request ends.
        auto form = http::readMultipartForm(r, kInspectMemoryBudget);
        if (!form) {
            badRequest(w, "expected_multipart", "multipart/form-data bekleniyor.");
            return;
        }
        // Only file parts count: a plain field of the same name is not a document.
        const http::FormFile* contentPart = form->file("content");
        // A default Result stands in when the part is absent, and the pointer test below decides
        // that case.
        auto content = contentPart ? contentPart->readAll() : platform::Result<std::string>();
        // An absent part and an unreadable part get the same missing_files answer.
        if (contentPart == nullptr || !content) {
            badRequest(w, "missing_files", "content alanı eksik.");
            return;
        }
        const http::FormFile* signPart = form->file("sign");
        auto sign = signPart ? signPart->readAll() : platform::Result<std::string>();
        if (signPart == nullptr || !sign) {
            badRequest(w, "missing_files", "sign alanı eksik.");
            return;
        }
        // The signature bytes go first and the content second. Any parse failure is one
        // invalid_signature_payload answer.
        auto signers = cmsverify::ParseCmsSigners(platform::bytesOf(*sign), platform::bytesOf(*content), options);
        if (!signers) {
            badRequest(w, "invalid_signature_payload", "CMS imza çözümlenemedi.");
            return;
        }
        http::writeJSON(w, 200, inspectResponseJSON(*signers));
    };
}

} // namespace tarvikvx
