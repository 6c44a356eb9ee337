/*
 * Runs one HTTP GET through libcurl and streams the response to the caller's handlers. Client::get
 * places an easy handle in a multi handle and drives it by hand. on_header_line collects fields
 * until the blank line that ends the final head, then passes that head to on_head, and on_body
 * passes each body piece to on_piece. Both callbacks share an Exchange, whose last-activity time
 * lets the loop end a transfer silent for longer than the read time-out, and whose stopped flag
 * marks a handler returning Stop. The Outcome's failure tells apart an end before the head, after
 * it, or by a handler.
 */
#include "framework/updater/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace framework::http {

namespace {

using Clock = std::chrono::steady_clock;

bool transport_ready() {
  // Per process: libcurl's global initialisation is once for the process, by its own rule.
  static std::once_flag once;
  static bool ready = false;
  // call_once makes concurrent first builds initialise only once; a failed initialisation is
  // remembered, so every later build fails too.
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

bool iequals(std::string_view a, std::string_view b) {
  // Each byte goes to tolower as unsigned char, since a negative char is outside its domain; the
  // comparison is byte-wise, so it ignores case only for single-byte letters.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only trailing whitespace includes CR and LF, because each line libcurl hands over ends with
  // its line break.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Exchange {
  CURL* easy = nullptr;
  const HeadHandler* on_head = nullptr;
  const PieceHandler* on_piece = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool stopped = false;
  Clock::time_point last_activity;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex.last_activity = Clock::now();
  // Once the final head is done, later header lines such as trailers are accepted and ignored.
  if (ex.head_done) return n;  // trailers
  HeaderLine line = parse_header_line(std::string_view(data, n));
  if (line.kind == HeaderLine::Kind::End) {
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    // A 1xx head, such as 100 Continue, is discarded with its fields, and collection starts again
    // for the head that follows.
    if (status >= 100 && status < 200) {  // an interim head; the real one follows
      ex.head = {};
      return n;
    }
    ex.head.status = status;
    curl_off_t length = -1;
    // libcurl reports -1 for an unknown length, which leaves content_length unset.
    if (curl_easy_getinfo(ex.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      ex.head.content_length = static_cast<std::uint64_t>(length);
    }
    ex.head_done = true;
    if ((*ex.on_head)(ex.head) == Flow::Stop) {
      ex.stopped = true;
      // Returning fewer bytes than given makes libcurl abort the transfer; `stopped` lets get
      // report Stopped rather than a transport error.
      return 0;
    }
    return n;
  }
  // A status line starts a new head, so fields from an earlier head are not carried into it.
  if (line.kind == HeaderLine::Kind::Status) ex.head.headers.clear();  // a new head begins
  if (line.kind == HeaderLine::Kind::Field) ex.head.headers.push_back(std::move(line.field));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex.last_activity = Clock::now();
  // Body bytes of an interim answer arrive before the final head and are dropped.
  if (!ex.head_done) return n;  // body of an interim answer
  if ((*ex.on_piece)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n)) == Flow::Stop) {
    ex.stopped = true;
    return 0;
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HeaderLine parse_header_line(std::string_view line) {
  HeaderLine out;
  // A line holding only spaces, tabs or a line break ends the head.
  if (trim(line).empty()) {
    out.kind = HeaderLine::Kind::End;
    return out;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A line without a colon is a status line only if it starts with "HTTP/"; otherwise it keeps
    // the default kind and is ignored by the header callback.
    if (line.starts_with("HTTP/")) out.kind = HeaderLine::Kind::Status;
    return out;
  }
  out.kind = HeaderLine::Kind::Field;
  out.field.name = std::string(trim(line.substr(0, colon)));
  // Names are lowercased and values trimmed: "Content-Type:  text/plain\r\n" gives name
  // "content-type" and value "text/plain".
  std::transform(out.field.name.begin(), out.field.name.end(), out.field.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.field.value = std::string(trim(line.substr(colon + 1)));
  return out;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    // With duplicate fields, the first one received wins.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

ClientBuilder& ClientBuilder::read_timeout(std::chrono::milliseconds timeout) {
  config_.read_timeout = timeout;
  return *this;
}

ClientBuilder& ClientBuilder::ca_bundle(std::optional<std::string> path) {
  config_.ca_bundle = std::move(path);
  return *this;
}

ClientBuilder& ClientBuilder::user_agent(std::string agent) {
  config_.user_agent = std::move(agent);
  return *this;
}

base::Result<Client> ClientBuilder::build() const {
  if (!transport_ready()) return base::err("http transport unavailable");
  // The configuration is copied once into an immutable shared object, so later changes to the
  // builder do not reach clients already built.
  return Client(std::make_shared<const Client::Config>(config_));
}

Outcome Client::get(const Request& request, const HeadHandler& on_head, const PieceHandler& on_piece) const {
  Outcome out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    out.failure = Outcome::Failure::Send;
    out.detail = "transport unavailable";
    return out;
  }
  Exchange ex;
  ex.easy = easy.get();
  ex.on_head = &on_head;
  ex.on_piece = &on_piece;

  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& h : request.headers) {
    const std::string line = h.name + ": " + h.value;
    // curl_slist_append returns the head of the list, or null on failure, in which case the list
    // built so far stays owned and is freed. release() comes before reset() because the returned
    // head is usually the same pointer, and reset on its own would free it.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      out.failure = Outcome::Failure::Send;
      out.detail = "out of memory";
      return out;
    }
    (void)list.release();
    list.reset(next);
  }

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx head reaches on_head as it is; only http and https are
  // allowed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024L);
  // The read time-out doubles as the connect time-out.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_->read_timeout.count()));
  if (!config_->user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, config_->user_agent.c_str());
  if (config_->ca_bundle) curl_easy_setopt(e, CURLOPT_CAINFO, config_->ca_bundle->c_str());

  curl_multi_add_handle(multi.get(), e);
  const auto start = Clock::now();
  ex.last_activity = start;
  // No time-out means a deadline that never comes.
  const Clock::time_point deadline = request.timeout ? start + *request.timeout : Clock::time_point::max();

  // Driven by hand rather than by the transport's own timers so that a silence is
  // measured between pieces, not as an average speed over a window.
  int running = 1;
  bool transport_error = false;
  for (;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      transport_error = true;
      break;
    }
    // running drops to 0 once the transfer has finished, whether it succeeded or failed.
    if (running == 0) break;
    const auto now = Clock::now();
    const auto silent_until = ex.last_activity + config_->read_timeout;
    // Two limits apply: silence since the last callback, which each header line or body piece
    // resets, and the overall deadline for the request.
    if (now >= silent_until || now >= deadline) {
      out.timed_out = true;
      break;
    }
    // The loop wakes at least every 100 ms to check both limits, and never waits 0 ms: with a 30 s
    // read time-out and activity 29.95 s ago, it waits 50 ms.
    auto wake = std::min(silent_until, now + std::chrono::milliseconds(100));
    wake = std::min(wake, deadline);
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait_ms, 1)), nullptr) !=
        CURLM_OK) {
      transport_error = true;
      break;
    }
  }

  CURLcode code = CURLE_OK;
  if (!out.timed_out && !transport_error) {
    int left = 0;
    // The transfer's result code is read only when the loop ended because the transfer finished.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  // Stopped is checked first, because aborting from a callback also leaves libcurl with an error
  // code.
  if (ex.stopped) {
    out.failure = Outcome::Failure::Stopped;
  } else if (out.timed_out || transport_error || code != CURLE_OK) {
    // The failure kind depends on whether the final head had arrived: before it, Send; after it,
    // Body.
    out.failure = ex.head_done ? Outcome::Failure::Body : Outcome::Failure::Send;
    out.detail = out.timed_out ? "timed out" : transport_error ? "transport error" : curl_easy_strerror(code);
  } else if (!ex.head_done) {
    out.failure = Outcome::Failure::Send;
    out.detail = "no response";
  }
  return out;
}

}  // namespace framework::http
