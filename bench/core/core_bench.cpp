// PostForm against a local TLS server beside a bare libcurl easy POST of the same body, in the
// same process and run, and FormEncode's throughput. Prints the medians and their ratios.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <iconv.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "core/form_encode.h"
#include "core/post_form.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "tests/support/tls_test_server.h"

namespace {

using paydemo::testing::TlsTestServer;

TlsTestServer* server = nullptr;
std::string bundleFile;  // the system's authorities and the test CA, for the bare client

const std::string& Body() {
  static const std::string body = paydemo::DirectCreateSessionBody(
      {"1032", "228226448", "74", "123456", "POS_demo_form1", "SALE", "1.00", "7"},
      paydemo::AnsiCodePage::Default());
  return body;
}

const std::string kReply =
    "<?xml version=\"1.0\"?><reply><response>Success</response><description></description>"
    "<datablock><sessionid>0123456789ABCDEF</sessionid></datablock></reply>";

void BM_PostForm(benchmark::State& state) {
  const auto factory = paydemo::CurlTransportFactory({server->caFile()});
  const std::string url = server->baseUrl() + "/soft/createsession.asp";
  for (auto _ : state) {
    paydemo::PostResult reply = paydemo::PostForm(url, Body(), 30, factory);
    if (reply.text != kReply) state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(reply);
  }
}

// No exception may cross libcurl's C frames; a short count ends the transfer instead.
std::size_t Keep(char* data, std::size_t size, std::size_t count, void* out) noexcept {
  try {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

// What an application writing libcurl by hand would do: a fresh handle, the body, the header.
// `caFile` is what it trusts: the system's authorities with the test CA (the same trust as
// PostForm's, read anew by every handle), or the test CA alone (no bundle to read, the least
// work a verified exchange can do).
void BM_BareCurlPost(benchmark::State& state, const std::string* caFile) {
  const std::string url = server->baseUrl() + "/soft/createsession.asp";
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, Body().data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body().size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || reply != kReply) state.SkipWithError(curl_easy_strerror(code));
    benchmark::DoNotOptimize(reply);
  }
}

void BM_FormEncode(benchmark::State& state, int codePage, const std::string& value) {
  const auto page = paydemo::AnsiCodePage::Open(codePage);
  std::string text;
  while (text.size() < 4096) text += value;
  for (auto _ : state) benchmark::DoNotOptimize(paydemo::FormEncode(text, *page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One form field as the sandbox decodes it, beside the same conversion with a descriptor opened
// for it alone (what each request cost before descriptors were kept), in the same run.
const std::string kLatinField = "K%F6ln+%80+Click+to+Pay";

void BM_FormDecode(benchmark::State& state) {
  const auto page = paydemo::AnsiCodePage::Open(1252);
  for (auto _ : state) benchmark::DoNotOptimize(paydemo::FormDecode(kLatinField, *page));
}

void BM_FormDecodeOpeningIconv(benchmark::State& state) {
  const std::string bytes = paydemo::FormDecode(kLatinField);
  for (auto _ : state) {
    iconv_t cd = iconv_open("UTF-8", "CP1252");
    char out[256];
    char* in = const_cast<char*>(bytes.data());
    char* to = out;
    std::size_t inLeft = bytes.size(), outLeft = sizeof out;
    iconv(cd, &in, &inLeft, &to, &outLeft);
    benchmark::DoNotOptimize(std::string(out, static_cast<std::size_t>(to - out)));
    iconv_close(cd);
  }
}

// Keeps each benchmark's median real time beside the normal console output.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> medians;  // name -> microseconds
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] =
            run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// --- the worst reply shapes that fit under the body cap: load plus every field a check reads ---

std::string ShortName(std::size_t i) {
  std::string s;
  do {
    s += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i);
  return s;
}

// Fills a reply up to the cap with one repeated piece.
std::string Filled(const std::string& head, const std::string& piece, const std::string& tail) {
  std::string text = head;
  while (text.size() + piece.size() + tail.size() <= paydemo::kReplyBodyLimitBytes) text += piece;
  return text + tail;
}

std::string ReplyShape(const std::string& shape) {
  const std::size_t cap = paydemo::kReplyBodyLimitBytes;
  if (shape == "elements") return Filled("<reply>", "<a/>", "<response>x</response></reply>");
  if (shape == "entities") return Filled("<reply><description>", "&amp;", "</description></reply>");
  if (shape == "long_name") {
    const std::string name(cap / 2 - 16, 'n');
    return "<reply><" + name + ">x</" + name + "></reply>";
  }
  if (shape == "attributes_one_tag") {  // refused before parsing
    std::string text = "<reply><response";
    for (std::size_t i = 0; text.size() + 24 < cap; ++i) text += " " + ShortName(i) + "=''";
    return text + "/></reply>";
  }
  // The most attributes a tag may carry, on as many tags as fit.
  std::string tag = "<a";
  for (std::size_t i = 0; i < paydemo::kMaxAttributesPerElement; ++i)
    tag += " " + ShortName(i) + "=''";
  return Filled("<reply>", tag + "/>", "</reply>");
}

void BM_ReadWorstReply(benchmark::State& state, const std::string& shape) {
  const std::string text = ReplyShape(shape);
  for (auto _ : state) {
    paydemo::ReplyReader reader;
    const bool loaded = reader.Load(text);
    for (const char* path : {paydemo::ServiceReply::response, paydemo::ServiceReply::description,
                             paydemo::ServiceReply::completed, paydemo::ServiceReply::approved}) {
      for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(reader.NodeText(path));
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

bool WriteBundle() {
  std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::stringstream all;
  all << system.rdbuf() << "\n" << server->caPem();
  char pattern[] = "/tmp/paydemo-bench-bundle-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return false;
  bundleFile = pattern;
  const std::string text = all.str();
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string error;
  auto owned = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  if (!owned) {
    std::fprintf(stderr, "bench/core: %s\n", error.c_str());
    return 1;
  }
  server = owned.get();
  server->SetReply({.body = kReply});
  if (!WriteBundle()) {
    std::fprintf(stderr, "bench/core: cannot write the CA bundle\n");
    return 1;
  }

  // Many repetitions of the two clients (run.sh interleaves them at random, so that both see
  // the same machine load); the medians are compared.
  benchmark::internal::Benchmark* clients[] = {
      benchmark::RegisterBenchmark("PostForm", BM_PostForm),
      benchmark::RegisterBenchmark("BareCurlPost", BM_BareCurlPost, &bundleFile),
      benchmark::RegisterBenchmark("BareCurlPostTestCaOnly", BM_BareCurlPost, &server->caFile()),
  };
  for (auto* client : clients) {
    client->Unit(benchmark::kMicrosecond)->Repetitions(31)->ReportAggregatesOnly(true);
  }
  const std::tuple<const char*, int, const char*> encodings[] = {
      {"FormEncode/ascii/1252", 1252, "Click to Pay 1.00 "},
      {"FormEncode/latin/1252", 1252, "K\xC3\xB6ln \xE2\x82\xAC "},
      {"FormEncode/kana/932", 932, "\xE3\x81\x82\xE3\x81\x84 a "},
  };
  for (const auto& [name, codePage, value] : encodings) {
    benchmark::RegisterBenchmark(name, BM_FormEncode, codePage, std::string(value))
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }

  for (auto* decode :
       {benchmark::RegisterBenchmark("FormDecode", BM_FormDecode),
        benchmark::RegisterBenchmark("FormDecodeOpeningIconv", BM_FormDecodeOpeningIconv)}) {
    decode->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
  }

  for (const char* shape : {"elements", "entities", "long_name", "attributes_one_tag",
                            "attributes_at_the_limit_on_every_tag"}) {
    benchmark::RegisterBenchmark((std::string("ReadWorstReply/") + shape).c_str(),
                                 BM_ReadWorstReply, std::string(shape))
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }

  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::remove(bundleFile.c_str());

  auto& medians = reporter.medians;
  if (medians.count("PostForm") && medians.count("BareCurlPost") &&
      medians.count("BareCurlPostTestCaOnly")) {
    std::printf(
        "PostForm median %.1f us, bare libcurl POST median %.1f us, ratio %.3f (goal <= 1.05): "
        "%s\n"
        "bare libcurl POST trusting the test CA alone: median %.1f us, PostForm / it %.3f\n",
        medians["PostForm"], medians["BareCurlPost"], medians["PostForm"] / medians["BareCurlPost"],
        medians["PostForm"] / medians["BareCurlPost"] <= 1.05 ? "met" : "not met",
        medians["BareCurlPostTestCaOnly"], medians["PostForm"] / medians["BareCurlPostTestCaOnly"]);
  }
  if (medians.count("FormDecode") && medians.count("FormDecodeOpeningIconv")) {
    std::printf(
        "FormDecode of one field median %.2f us, with iconv opened for it %.2f us, "
        "ratio %.3f\n",
        medians["FormDecode"], medians["FormDecodeOpeningIconv"],
        medians["FormDecode"] / medians["FormDecodeOpeningIconv"]);
  }
  return 0;
}
