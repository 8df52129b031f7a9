/*
 * Turns a Status snapshot into one JSON object through the JSON writer, with members in record
 * order and the optional parts written only when they are present.
 */
#include "ui/status.hpp"

#include "platform/json/writer.hpp"

namespace tarvikvx::ui {

std::string statusJSON(const Status& s)
{
    platform::json::JsonWriter j;
    j.beginObject();
    j.member("serviceRunning", s.ServiceRunning);
    j.member("vendorsLoaded", s.VendorsLoaded);
    j.member("readerCount", s.ReaderCount);
    j.member("version", s.Version);
    j.member("port", s.Port);
    // Update becomes a nested object, so its endObject must close it before the outer members
    // continue.
    if (s.Update) {
        j.key("update").beginObject();
        j.member("state", s.Update->State);
        if (!s.Update->LatestVersion.empty())
            j.member("latestVersion", s.Update->LatestVersion);
        j.endObject();
    }
    if (s.CertDaysLeft)
        j.member("certDaysLeft", *s.CertDaysLeft);
    j.endObject();
    return j.finish();
}

} // namespace tarvikvx::ui
