/*
 * Creates a job through the process port and puts the child in it; a failure of either step leads
 * to the same single warning and a null result, so callers must cope with having no job.
 */
#include "core/worker/job.hpp"

#include "core/log/log.hpp"
#include "core/util/io.hpp"

namespace desktop_core::worker::job {

std::expected<std::unique_ptr<process_port::Job>, std::error_code> create_job(process_port::ProcessPort& port) {
  return port.create_job();
}

std::unique_ptr<process_port::Job> assign_job(process_port::ProcessPort& port, process_port::Child& child) {
  std::error_code error;
  auto job = create_job(port);
  if (!job) {
    error = job.error();
  } else if (std::error_code assigned = port.assign(**job, child)) {
    error = assigned;
    // A job that could not take the child is destroyed here, before the warning.
    job->reset();
  } else {
    return std::move(*job);
  }
  VQ_WARN(kLogTarget, "worker job object not set up; the worker runs without it",
          {"kind", util::io::kind_name(util::io::kind_from_errno(error.value()))});
  return nullptr;
}

}  // namespace desktop_core::worker::job
