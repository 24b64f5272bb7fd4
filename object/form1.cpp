#include "object/form1.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/number_text.h"
#include "window/pos_texts.h"

namespace paydemo::object {

std::optional<std::int32_t> WaitSecondsValue(const std::string& text) {
  // The "0" in front makes an empty box a number and turns a sign or a leading blank into text
  // that is no number at all, so a negative wait can never reach the loop.
  const std::optional<double> value = ParseNumberText("0" + text);
  if (!value) return std::nullopt;
  return RoundHalfEvenToInt32(*value);
}

Form1::Form1(PosWindow& window, FormPoster post, std::string baseUrl,
             ServiceCredentials credentials, AnsiCodePage codePage)
    : window_(window),
      post_(std::move(post)),
      baseUrl_(std::move(baseUrl)),
      credentials_(std::move(credentials)),
      codePage_(std::move(codePage)) {}

void Form1::Form_Load() {
  session_ = std::make_unique<SessionClass>(
      post_, baseUrl_, codePage_, [this](const std::string& text) { window_.ShowMessage(text); });
  session_->SessionInitialize(credentials_.clientid, credentials_.siteid, credentials_.priceid,
                              credentials_.password);
}

std::optional<std::int32_t> Form1::ReadWaitSeconds() {
  const std::string text = window_.Text(TextBoxId::WaitSeconds);
  std::optional<std::int32_t> wait = WaitSecondsValue(text);
  if (!wait) {
    window_.ShowMessage("WaitSeconds \"" + text +
                        "\" is not a number of seconds. Type a number from 0 to 2147483647 "
                        "(0 or an empty box waits " +
                        std::to_string(kDefaultWaitSeconds) + " seconds).");
    return std::nullopt;
  }
  // An empty or zero box stands for the terminal's standard wait.
  return *wait == 0 ? kDefaultWaitSeconds : *wait;
}

void Form1::StartPayment(DeliveryMode mode) {
  if (!session_ || window_.IsClosed()) return;
  SessionClass& session = *session_;
  if (!CreatePaymentSession(session) || !Deliver(session, mode)) return;

  window_.SetCaption(LabelId::ApprovedText, "Sent");
  window_.SetCaption(LabelId::CompletedText, "no");
  window_.EnableButton(ButtonId::CheckSession_Button);
  window_.EnableButton(ButtonId::CancelSession_Button);
  if (!window_.IsChecked(CheckBoxId::Check1)) return;
  if (mode == DeliveryMode::ExternalBrowser) {
    window_.WaitForDefaultBrowser();
    if (window_.IsClosed()) return;
  }
  AwaitPayment(session);
}

namespace {
// Amounts that round to more than 999,999,999.99 (two decimals) in either direction.
constexpr double kAmountBound = 999999999.995;
}  // namespace

bool Form1::CreatePaymentSession(SessionClass& session) {
  // Read before anything changes: an amount that is no number must not leave "Posting" behind
  // or reach the service. Only "." is a decimal point, whatever the user's locale.
  const std::string amountText = window_.Text(TextBoxId::Amount);
  const std::optional<double> amount = ParseNumberText(amountText);
  if (!amount) {
    window_.ShowMessage("The amount \"" + amountText +
                        "\" is not a number. Type it with a point before the cents, such as "
                        "1.00.");
    return false;
  }
  // Past this a double no longer carries the amount that was typed to the cent (1e20 goes out
  // as 100000000000000000000.00), and no payment form takes it: refused, not sent altered.
  if (std::abs(*amount) >= kAmountBound) {
    window_.ShowMessage("The amount \"" + amountText +
                        "\" is too large: the most a payment can be is 999,999,999.99.");
    return false;
  }

  window_.SetCaption(LabelId::ApprovedText, "Posting");
  window_.SetCaption(LabelId::CompletedText, "no");
  const std::string formname = window_.ComboText(ComboId::Combo1);
  session.first_name = "Bob";
  session.last_name = "Smith";
  session.client_transref = DrawClientTransref();
  session.MyCustomField = "CustomValue";
  ForgetLastResult(session);
  session.CreateSession(formname, "SALE", *amount);
  if (window_.IsClosed()) return false;
  if (session.replytext != "Success") {
    window_.ShowMessage("Could not create session: " + session.description);
    return false;
  }
  // The object keeps such a reply as it came; here it is no session to deliver or watch.
  if (session.SessionID.empty()) {
    window_.ShowMessage(
        "Could not create session: the service answered Success but sent no session ID.");
    return false;
  }
  window_.SetCaption(LabelId::ID, session.SessionID);
  return true;
}

void Form1::ForgetLastResult(SessionClass& session) {
  // A check carries these over when its reply has no result in it; the next session must not
  // start out completed, or with the last one's card and approval details.
  session.completed = "no";
  for (std::string* member : {&session.transtype, &session.authcode, &session.keyed,
                              &session.corporatecardindicator, &session.invoiceno}) {
    member->clear();
  }
}

bool Form1::Deliver(SessionClass& session, DeliveryMode mode) {
  std::string delivered;
  switch (mode) {
    case DeliveryMode::SmsLink:
    case DeliveryMode::EmailLink: {
      session.SendSession(kPaymentLinkMessage, window_.Text(TextBoxId::Phone),
                          window_.Text(TextBoxId::Email));
      if (window_.IsClosed()) return false;
      delivered = session.replytext;
      if (session.replytext != "Success") {
        window_.ShowMessage("Could not send session: " + session.description);
      } else {
        window_.ShowMessage(SendSessionResultMessage(session.replytext, session.description) +
                            "This application is now waiting " +
                            window_.Text(TextBoxId::WaitSeconds) +
                            " seconds for the payment to be made by the remote user. Click to "
                            "begin waiting.");
      }
      break;
    }
    case DeliveryMode::EmbeddedBrowser:
      window_.Navigate(SessionPageAddress(session.ShowSessionURL, session.SessionID));
      delivered = "Success";
      break;
    default:
      window_.ShowMessage(ExternalBrowserWaitMessage(window_.Text(TextBoxId::WaitSeconds)));
      if (window_.IsClosed()) return false;
      window_.OpenInDefaultBrowser(SessionPageAddress(session.ShowSessionURL, session.SessionID));
      delivered = "Success";
      break;
  }
  return delivered == "Success" && !window_.IsClosed();
}

void Form1::AwaitPayment(SessionClass& session) {
  const std::optional<std::int32_t> wait = ReadWaitSeconds();
  if (!wait) return;
  std::int32_t remaining = *wait;
  session.completed = "no";
  while (remaining > 0) {
    session.CheckSession(0, "no");
    if (window_.IsClosed()) return;
    if (session.completed == "yes") {
      remaining = 0;
    } else {
      if (!MonitorPause(window_, kMonitorPauseMilliseconds)) return;
      remaining -= kMonitorStepSeconds;
    }
  }
  // A StartPayment nested in a pause may have run its own loop on this same object; what counts
  // is how the object's current session stands now.
  if (session.completed != "yes") {
    window_.ShowMessage(kWaitEndedMessage);
  }
}

void Form1::CheckSession_Button_Click() {
  if (!session_ || window_.IsClosed()) return;
  SessionClass& session = *session_;
  const std::optional<std::int32_t> wait = ReadWaitSeconds();
  if (!wait) return;
  // The service takes the wait as a 16-bit number: a longer wait is held at the longest one
  // rather than wrapped into a negative value.
  const auto wait16 = static_cast<std::int16_t>(
      std::min<std::int32_t>(*wait, std::numeric_limits<std::int16_t>::max()));
  const std::string choice = window_.ComboSelectedItem(ComboId::Combo2);
  session.CheckSession(wait16, choice);
  if (window_.IsClosed()) return;
  // A check that failed says nothing about the session, whatever an earlier one left behind.
  if (session.completed != "yes" || session.replytext == "Error") {
    window_.ShowMessage(kNotCompleteMessage);
  } else {
    window_.ShowMessage("Session Complete\r\nreplytext=" + session.replytext + "\r\nApproved=" +
                        session.approved + "\r\nDecline Reason=" + session.declinestr);
  }
}

void Form1::CancelSession_Button_Click() {
  if (!session_ || window_.IsClosed()) return;
  session_->CancelSession();
}

}  // namespace paydemo::object
