#include "sandbox/pages/replay_views.h"

#include "sandbox/pages/markup_writer.h"

namespace paydemo::sandbox {
namespace {

void RequestsLink(MarkupWriter& w) {
  w.Start("a");
  w.Attribute("href", "/requests");
  w.Text("the requests");
  w.End();
}

}  // namespace

void ReplayingNotice(MarkupWriter& w, const ReplayingView& view) {
  w.Start("p");
  w.Attribute("class", "notice");
  w.Text("replaying " + view.name);
  w.End();
  w.Start("p");
  w.Text(std::string("The operations and the payer's pages are answered from the recording") +
         (view.recordedTiming ? ", each after the time it took then" : ", at once") +
         "; sessions are not kept. A request the recording does not hold is answered FAIL, and ");
  RequestsLink(w);
  w.Text(" say what differs.");
  w.End();
  w.Start("table");
  w.Start("caption");
  w.Text("Recorded replies");
  w.End();
  w.Start("tr");
  for (const char* heading : {"Request", "Session ID", "Recorded", "Served"}) {
    w.Element("th", heading);
  }
  w.End();
  for (const auto& row : view.rows) {
    w.Start("tr");
    w.Element("td", row.request);
    w.Start("td");
    w.Attribute("class", "long");
    w.Text(row.sessionId);
    w.End();
    w.Element("td", std::to_string(row.recorded));
    w.Element("td", std::to_string(row.served));
    w.End();
  }
  w.End();
  if (view.total > view.rows.size()) {
    w.Element("p", "The first " + std::to_string(view.rows.size()) + " of " +
                       std::to_string(view.total) + " recorded requests and sessions.");
  }
}

void RecordingNotice(MarkupWriter& w, std::string_view host, std::string_view origin) {
  w.Start("p");
  w.Attribute("class", "notice");
  w.Text("recording from " + std::string(host));
  w.End();
  w.Start("p");
  w.Text("The operations go to " + std::string(origin) +
         " as they come, and its answers back as they were; the payer's page is the service's "
         "own. No sessions are kept here. Every exchange is in ");
  RequestsLink(w);
  w.Text(", with the call to the service beside it; save ");
  w.Start("a");
  w.Attribute("href", "/requests.har");
  w.Text("/requests.har");
  w.End();
  w.Text(" to replay it later with --replay.");
  w.End();
}

}  // namespace paydemo::sandbox
