#pragma once

// A small streaming JSON writer with the helper's output rules: members are written in the order the
// caller gives them, strings escape <, > and & as \u003c, \u003e and \u0026 (and U+2028, U+2029),
// invalid UTF-8 becomes U+FFFD, and a finished document is one value followed by a line feed.
//
//   JsonWriter w;
//   w.beginObject().member("status", "ok").member("version", kVersion).endObject();
//   std::string body = w.finish();   // {"status":"ok","version":"1.0.6"}\n

#include <string>
#include <string_view>
#include <vector>

namespace tarvikvx::platform::json {

// Appends s as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s);

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();

    JsonWriter& key(std::string_view name);
    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b);
    JsonWriter& value(long long v);
    JsonWriter& value(unsigned long long v);
    JsonWriter& value(int v) { return value(static_cast<long long>(v)); }
    JsonWriter& value(long v) { return value(static_cast<long long>(v)); }
    JsonWriter& value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
    JsonWriter& value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
    JsonWriter& null();
    // Inserts an already encoded JSON value as it stands.
    JsonWriter& raw(std::string_view encoded);

    template <typename T> JsonWriter& member(std::string_view name, const T& v)
    {
        key(name);
        return value(v);
    }

    // The document so far; with a line feed appended when asked (the API's response form).
    const std::string& str() const noexcept { return out_; }
    std::string finish(bool lineFeed = true);

private:
    void beforeValue();

    std::string out_;
    // One entry per open container: true once it holds an element.
    std::vector<bool> hasElement_;
    bool afterKey_ = false;
};

} // namespace tarvikvx::platform::json
