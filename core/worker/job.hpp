#pragma once

// The worker's job: everything the worker starts ends with it when the job is closed.

#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/worker/process_port.hpp"

namespace desktop_core::worker::job {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::job";

std::expected<std::unique_ptr<process_port::Job>, std::error_code> create_job(process_port::ProcessPort& port);

// A job holding the child, or none: then WARN "worker job object not set up; the worker runs without it".
std::unique_ptr<process_port::Job> assign_job(process_port::ProcessPort& port, process_port::Child& child);

}  // namespace desktop_core::worker::job
