// What reading the settings adds to a program's start: LoadSettings on the sandbox's kind of
// file (a one-certificate ca_file), with the system's whole CA bundle as ca_file, and on a
// file at the size limit made of unknown key lines, each refused with its nearest known key.
// Prints the medians of repeated runs.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/certificates.h"
#include "core/settings.h"

namespace {

std::string folder;

std::string WriteSettings(const std::string& name, const std::string& caFile,
                          const std::string& extra = "") {
  std::string path = folder + "/" + name;
  std::ofstream(path) << "[service]\nbase_url = https://127.0.0.1:8443\nca_file = " << caFile
                      << "\n[account]\nclient_id = 1032\nsite_id = 228226448\nprice_id = 74\n"
                         "password = 123456\n[text]\nansi_codepage = 1252\n"
                      << extra;
  ::chmod(path.c_str(), 0600);
  return path;
}

void BM_LoadSettings(benchmark::State& state, const std::string& path, bool refused) {
  for (auto _ : state) {
    const paydemo::SettingsOrError loaded = paydemo::LoadSettings(path);
    if (loaded.settings.has_value() == refused) {
      state.SkipWithError(loaded.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/paydemo-settings-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  folder = pattern;
  const auto identity = paydemo::MakeTlsIdentity("settings bench CA", {}, {"127.0.0.1"});
  if (!identity) return 1;
  const std::string caFile = folder + "/ca.pem";
  std::ofstream(caFile) << identity->caCertificatePem;

  benchmark::RegisterBenchmark("LoadSettings/OneCertificate", BM_LoadSettings,
                               WriteSettings("one.ini", caFile), false);
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (std::filesystem::exists(bundle)) {
    benchmark::RegisterBenchmark("LoadSettings/SystemBundle", BM_LoadSettings,
                                 WriteSettings("bundle.ini", bundle), false);
  }
  // Keys that nothing reads up to just under the size limit: the reader's worst case, every line
  // refused and compared with the known keys.
  std::string filler;
  for (int i = 0; filler.size() < paydemo::kMaxSettingsFileBytes - 600; ++i) {
    filler += "key" + std::to_string(i) + " = " + std::string(40, 'v') + "\n";
  }
  benchmark::RegisterBenchmark("LoadSettings/FullSizeFile", BM_LoadSettings,
                               WriteSettings("full.ini", caFile, filler), true);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
