#pragma once
// What every HAR file of the programs must hold, for the tests that make one: it parses, the
// independent validator (Debian's node-har-validator) accepts it, every entry's phases add up to
// its time, and the password is nowhere in it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace paydemo::testing {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "" when har-validator accepts the file, else what it said.
inline std::string HarValidatorComplaint(const std::string& path) {
  const std::string command =
      "NODE_PATH=/usr/share/nodejs node '" PAYDEMO_VALIDATE_HAR_SCRIPT "' '" + path + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "cannot run node";
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  if (status == 0) return "";
  return output.empty() ? "har-validator failed with status " + std::to_string(status) : output;
}

// Parses the file and checks what holds for every entry; the document, or null on failure.
inline nlohmann::json CheckHarFile(const std::string& path, const std::string& password) {
  const std::string text = ReadWholeFile(path);
  EXPECT_EQ(text.find(password), std::string::npos) << "the password is in " << path;
  EXPECT_EQ(HarValidatorComplaint(path), "") << path;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << path << " is not JSON";
  if (doc.is_discarded()) return nullptr;
  for (const auto& entry : doc["log"]["entries"]) {
    double sum = 0;
    for (const char* phase : {"blocked", "dns", "connect", "send", "wait", "receive"}) {
      const double value = entry["timings"][phase].get<double>();
      EXPECT_GE(value, -1) << phase;
      if (value > 0) sum += value;
    }
    EXPECT_NEAR(sum, entry["time"].get<double>(), 0.01) << entry["request"]["url"];
  }
  return doc;
}

}  // namespace paydemo::testing
