#include "direct/form1.h"

#include <string>
#include <utility>

#include "core/number_text.h"
#include "core/plain_text.h"
#include "core/reply_reader.h"
#include "window/pos_texts.h"

namespace paydemo::direct {

namespace {

// The service may hold a check for the wait it was given; the post gets this much more.
constexpr double kCheckSessionExtraSeconds = 20;

// Compared exactly, case included: unlike the response word, the completed flag is not upper-cased
// first, so "Yes" would count as not complete.
constexpr const char* kCompleted = "yes";

// An empty WaitSeconds box means the terminal's standard wait.
std::string WaitTextOrDefault(const std::string& text) {
  // Only a truly empty box gets the default; a box holding blanks goes on to the number parser as
  // typed.
  return text.empty() ? std::to_string(kDefaultWaitSeconds) : text;
}

}  // namespace

// The values fill the struct by position. All four are strings, so reordering the fields there
// without reordering them here would still compile and send the wrong IDs.
DirectAccount DirectAccount::FromCredentials(const ServiceCredentials& credentials) {
  return {std::to_string(credentials.clientid), std::to_string(credentials.siteid),
          std::to_string(credentials.priceid), credentials.password};
}

// The window is held by reference and must outlive the form; everything else is moved in and
// owned.
Form1::Form1(PosWindow& window, FormPoster post, ServiceEndpoints endpoints, AnsiCodePage codePage,
             DirectAccount account)
    : window_(window),
      post_(std::move(post)),
      endpoints_(std::move(endpoints)),
      codePage_(std::move(codePage)),
      account_(std::move(account)) {}

std::string Form1::CreateSession(std::string_view clientid, std::string_view siteid,
                                 std::string_view priceid, std::string_view password,
                                 std::string_view formname, std::string_view transtype,
                                 std::string_view Amount) {
  DirectCreateSessionRequest request;
  request.clientid = clientid;
  request.siteid = siteid;
  request.priceid = priceid;
  request.password = password;
  request.formname = formname;
  request.transtype = transtype;
  request.Amount = Amount;
  // Drawn anew on each call rather than taken as an argument, so a repeated attempt does not reuse
  // the caller's values for it.
  request.client_transref = DrawClientTransref();
  const PostResult reply =
      post_(endpoints_.CreateSessionURL, DirectCreateSessionBody(request, codePage_),
            kCreateSessionLimitSeconds);
  window_.SetCaption(LabelId::ApprovedText, "Waiting");

  std::string sessionId;
  std::string description;
  {
    // This overload leaves the reply loaded in the reader, so further nodes can be read after the
    // headline. The reader ends with the block, which is why the results are kept in strings
    // outside it.
    ReplyReader reader;
    const ReplyHeadline head = ReadHeadline(reader, reply);
    description = head.description;
    if (head.loaded) {
      if (head.response == "Success") {
        sessionId = reader.NodeText(ServiceReply::sessionid);
        // From here on a non-empty description means failure, so text that accompanies a success
        // must go or the new session would be reported as an error and dropped.
        description.clear();
      }
      // Covers a loaded reply that explains nothing, including a "Success" without a session ID:
      // the operator still gets a box instead of a silent stop.
      if (sessionId.empty() && description.empty()) description = kUnknownError;
    }
  }
  if (!description.empty()) {
    window_.ShowMessage("Cannot create session:" + description);
    sessionId.clear();
  }
  return sessionId;
}

std::string Form1::SendSession(std::string_view clientid, std::string_view password,
                               std::string_view sessionid, std::string_view message,
                               std::string_view Phone, std::string_view Email) {
  const PostResult reply =
      post_(endpoints_.SendSessionURL,
            SendSessionBody(clientid, password, sessionid, message, Phone, Email, codePage_),
            kSendSessionLimitSeconds);

  // The word is not judged here: the caller does that.
  const ReplyHeadline head = ReadHeadline(reply);
  window_.ShowMessage(SendSessionResultMessage(head.response, head.description) +
                      "This application is now waiting " + window_.Text(TextBoxId::WaitSeconds) +
                      " seconds for the payment to be made. Click to begin waiting.");
  return head.response;
}

std::string Form1::CheckSession(std::string_view clientid, std::string_view password,
                                std::string_view sessionid, std::string_view waitvalue,
                                std::string_view waitforcomplete) {
  // A refused wait and a blank flag both come back as "". A caller that must tell them apart uses
  // the optional form, as the check button does.
  return CheckSessionIfWaitIsValid(clientid, password, sessionid, waitvalue, waitforcomplete)
      .value_or("");
}

std::string Form1::CheckSession(std::string_view clientid, std::string_view password,
                                std::string_view sessionid, std::int32_t waitvalue,
                                std::string_view waitforcomplete) {
  return CheckSession(clientid, password, sessionid, std::to_string(waitvalue), waitforcomplete);
}

std::optional<std::string> Form1::CheckSessionIfWaitIsValid(std::string_view clientid,
                                                            std::string_view password,
                                                            std::string_view sessionid,
                                                            std::string_view waitvalue,
                                                            std::string_view waitforcomplete) {
  // The wait comes straight from a text box; a value the limit cannot be worked out from is
  // refused here rather than sent.
  const std::optional<double> wait = ParseNumberText(waitvalue);
  if (!wait) {
    window_.ShowMessage("Cannot check session: the wait \"" + std::string(waitvalue) +
                        "\" is not a number of seconds.");
    return std::nullopt;
  }
  // The post's own limit must exceed the wait, or it could give up while the service is still
  // holding the check. A wait of "30" gives a limit of 50 seconds, and "0" gives 20. The sum must
  // fit 32 bits.
  const std::optional<std::int32_t> limit = RoundHalfEvenToInt32(*wait + kCheckSessionExtraSeconds);
  if (!limit) {
    window_.ShowMessage("Cannot check session: the wait \"" + std::string(waitvalue) +
                        "\" is out of range.");
    return std::nullopt;
  }

  // The service receives the wait as it was typed; the parsed number serves only to work out the
  // limit.
  const PostResult reply = post_(
      endpoints_.CheckSessionURL,
      DirectCheckSessionBody(clientid, password, sessionid, waitvalue, waitforcomplete, codePage_),
      *limit);

  std::string completed;
  std::string response;
  {
    ReplyReader reader;
    const ReplyHeadline head = ReadHeadline(reader, reply);
    if (!head.loaded) {
      response = "ERROR";
    } else {
      // Upper-casing makes the comparisons below ignore case, whereas creating and sending test
      // for the exact word "Success".
      response = AsciiUppered(head.response);
      // Only these two words carry a completed flag worth reading. For the others it stays empty,
      // which blanks the label and tells the monitoring loop to go on.
      if (response == "SUCCESS" || response == "FAIL") {
        completed = reader.NodeText(ServiceReply::completed);
      }
      if (response.empty()) response = "ERROR";
    }
  }

  window_.SetCaption(LabelId::CompletedText, completed);
  if (response == "SUCCESS") {
    window_.SetCaption(LabelId::ApprovedText, "Approved");
  } else if (response == "FAIL") {
    window_.SetCaption(LabelId::ApprovedText, "Declined");
  } else if (response == "ERROR") {
    window_.SetCaption(LabelId::ApprovedText, "Error");
  } else if (response == "TIMEOUT") {
    // The service gave up waiting; the last known status stands.
  } else if (response == "CANCEL") {
    window_.SetCaption(LabelId::ApprovedText, "Cancelled");
  } else {
    window_.SetCaption(LabelId::ApprovedText, "Unknown");
  }

  if (completed == kCompleted) window_.ShowMessage("ret=" + reply.text);
  return completed;
}

void Form1::CancelSession(std::string_view clientid, std::string_view password,
                          std::string_view sessionid) {
  const PostResult reply = post_(endpoints_.CancelSessionURL,
                                 CancelSessionBody(clientid, password, sessionid, codePage_),
                                 kCancelSessionLimitSeconds);

  const ReplyHeadline head = ReadHeadline(reply);
  window_.ShowMessage(CancelSessionResultMessage(head.response, head.description));
}

void Form1::StartPayment(DeliveryMode mode) {
  const std::string transtype = "SALE";

  window_.SetCaption(LabelId::ApprovedText, "Posting");
  window_.SetCaption(LabelId::CompletedText, "no");
  // The session of this payment; the buttons follow the ID label, but this loop keeps its own.
  const std::string sessionId =
      CreateSession(account_.clientid, account_.siteid, account_.priceid, account_.password,
                    window_.ComboText(ComboId::Combo1), transtype, window_.Text(TextBoxId::Amount));
  if (sessionId.empty()) return;
  window_.SetCaption(LabelId::ID, sessionId);

  const std::string pageAddress = SessionPageAddress(endpoints_.ShowSessionURL, sessionId);
  std::string delivered;
  switch (mode) {
    case DeliveryMode::SmsLink:
    case DeliveryMode::EmailLink:
      delivered = SendSession(account_.clientid, account_.password, sessionId, kPaymentLinkMessage,
                              window_.Text(TextBoxId::Phone), window_.Text(TextBoxId::Email));
      break;
    case DeliveryMode::EmbeddedBrowser:
      window_.Navigate(pageAddress);
      delivered = "Success";
      break;
    case DeliveryMode::ExternalBrowser:
    default:
      window_.ShowMessage(ExternalBrowserWaitMessage(window_.Text(TextBoxId::WaitSeconds)));
      // A browser opened after the operator closed the window would outlive the program.
      if (window_.IsClosed()) return;
      window_.OpenInDefaultBrowser(pageAddress);
      delivered = "Success";
      break;
  }
  if (delivered != "Success") {
    window_.ShowMessage("Could not send session, or other error encountered");
    return;
  }

  window_.SetCaption(LabelId::ApprovedText, "Sent");
  window_.SetCaption(LabelId::CompletedText, "no");
  window_.EnableButton(ButtonId::CheckSession_Button);
  window_.EnableButton(ButtonId::CancelSession_Button);
  if (!window_.IsChecked(CheckBoxId::Check1)) return;
  if (mode == DeliveryMode::ExternalBrowser) {
    window_.WaitForDefaultBrowser();
    if (window_.IsClosed()) return;
  }

  const std::string waitText = WaitTextOrDefault(window_.Text(TextBoxId::WaitSeconds));
  const std::optional<double> wait = ParseNumberText(waitText);
  if (!wait) {
    window_.ShowMessage("Cannot monitor the session: WaitSeconds \"" + waitText +
                        "\" is not a number of seconds.");
    return;
  }

  double remaining = *wait;
  std::string completed;
  while (remaining > 0) {
    // Once the window is closed nothing more is sent or shown.
    if (window_.IsClosed()) return;
    completed = CheckSession(account_.clientid, account_.password, sessionId, 0, "no");
    if (completed == kCompleted) {
      remaining = 0;
    } else {
      if (!MonitorPause(window_, kMonitorPauseMilliseconds)) return;
      remaining -= kMonitorStepSeconds;
    }
  }
  if (completed != kCompleted) {
    window_.ShowMessage(kWaitEndedMessage);
  }
}

void Form1::CheckSession_Button_Click() {
  const std::string wait = WaitTextOrDefault(window_.Text(TextBoxId::WaitSeconds));
  // Works on the session named by the label, and lets the service hold the request for the whole
  // wait instead of polling.
  const std::optional<std::string> completed =
      CheckSessionIfWaitIsValid(account_.clientid, account_.password, window_.Caption(LabelId::ID),
                                wait, window_.ComboSelectedItem(ComboId::Combo2));
  // A refused wait has already been explained; no check was made to be "not complete".
  if (completed && *completed != kCompleted) window_.ShowMessage(kNotCompleteMessage);
}

void Form1::CancelSession_Button_Click() {
  CancelSession(account_.clientid, account_.password, window_.Caption(LabelId::ID));
}

}  // namespace paydemo::direct
