#pragma once

// The one-line state summary and the certificate-warning title that the menu shows.

#include <optional>
#include <string>

#include "ui/status.hpp"

namespace tarvikvx::ui {

// 0 ready, 1 warning, 2 error; the menu shows it as the icon.
using StatusLevel = int;

struct StatusSummary {
    std::string Text;
    StatusLevel Level = 0;
};

StatusSummary SummarizeStatus(const Status& status);

// The menu's certificate-warning item; empty when there is nothing to warn about.
std::string CertWarningTitle(std::optional<int> daysLeft);

} // namespace tarvikvx::ui
