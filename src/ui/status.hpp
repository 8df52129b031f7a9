#pragma once

// What the menu and the status route share about the helper's state.

#include <functional>
#include <optional>
#include <string>

namespace tarvikvx::ui {

struct UpdateStatus {
    std::string State;
    std::string LatestVersion; // left out of JSON when empty
};

struct Status {
    bool ServiceRunning = false;
    int VendorsLoaded = 0;
    int ReaderCount = 0;
    std::string Version;
    int Port = 0;
    std::optional<UpdateStatus> Update;
    std::optional<int> CertDaysLeft;
};

class StatusProvider {
public:
    virtual ~StatusProvider() = default;
    virtual Status Snapshot() = 0;
};

class UpdateStatusProvider {
public:
    virtual ~UpdateStatusProvider() = default;
    virtual UpdateStatus UpdateSnapshot() = 0;
};

// The status record as the API writes it: members in record order, optional ones left out.
std::string statusJSON(const Status& s);

} // namespace tarvikvx::ui
