#pragma once

// The stand-in of the product's update installer (setup_standin/setup_standin.cpp), built with the tests: its
// program, and its bytes with the version trailer that this machine's file-system port reads as the installer's
// version resource, ready to be signed and served as "Velquarin_<version>_x64-setup.exe".

#include <filesystem>
#include <string>
#include <string_view>

namespace vq_test {

// The variable naming the file the stand-in records its start in.
inline constexpr const char* kSetupRecordVariable = "VQ_SETUP_RECORD";

std::filesystem::path setup_standin_program();
// The program's bytes, then the trailer naming `product` and `version`.
std::string setup_standin_bytes(std::string_view version, std::string_view product = "Velquarin");

}  // namespace vq_test
