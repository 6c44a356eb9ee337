#pragma once
// The HTTPS client of the updater and of the update downloads, on libcurl: GET with
// request headers, a whole-exchange time-out per request, a read time-out that bounds
// every silence of the connection, no redirects followed, and a response body handed
// over piece by piece as it arrives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace framework::http {

struct Header {
  std::string name;  // lower case in a response head
  std::string value;
};

// One line of a response head as the transport hands it over: the blank line that
// ends the head, a status line, a field (its name lower-cased, blanks around the name
// and the value dropped) or anything else, which is ignored.
struct HeaderLine {
  enum class Kind { End, Status, Field, Other };
  Kind kind = Kind::Other;
  Header field;
};
HeaderLine parse_header_line(std::string_view line);

struct ResponseHead {
  long status = 0;
  std::vector<Header> headers;
  // The length the server stated for the body; none for a chunked or unstated one.
  std::optional<std::uint64_t> content_length;

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  // Bound of the whole exchange, body included; none: only the client's read time-out.
  std::optional<std::chrono::milliseconds> timeout;
};

enum class Flow { Continue, Stop };

struct Outcome {
  enum class Failure {
    None,     // the body was read to its end
    Send,     // no response head arrived: connection, TLS, time-out before the head
    Body,     // the head arrived, the body could not be read to its end
    Stopped,  // a callback asked to stop
  };
  Failure failure = Failure::None;
  bool timed_out = false;  // the read time-out or the request's time-out ended it
  std::string detail;      // the transport's own description, for diagnostics only

  bool ok() const { return failure == Failure::None; }
};

using HeadHandler = std::function<Flow(const ResponseHead&)>;
using PieceHandler = std::function<Flow(std::span<const std::uint8_t>)>;

class Client {
 public:
  // Sends GET and waits. on_head sees the final response head (never a 1xx one, and a
  // redirect arrives as itself); then on_piece sees each piece of the body in order,
  // and the next piece is not read before on_piece returns. Either may stop the
  // exchange; the connection is then dropped.
  Outcome get(const Request& request, const HeadHandler& on_head, const PieceHandler& on_piece) const;

 private:
  friend class ClientBuilder;
  struct Config {
    std::chrono::milliseconds read_timeout{30'000};
    std::optional<std::string> ca_bundle;
    std::string user_agent;
  };
  explicit Client(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
  std::shared_ptr<const Config> config_;
};

class ClientBuilder {
 public:
  // Longest silence allowed: connecting and waiting for the head, and every wait for
  // the next piece of the body.
  ClientBuilder& read_timeout(std::chrono::milliseconds timeout);
  // Certificate authorities to trust instead of the system store.
  ClientBuilder& ca_bundle(std::optional<std::string> path);
  ClientBuilder& user_agent(std::string agent);
  // Initialises the transport with its default TLS back end once per process (an
  // earlier initialisation stays in force); fails when the transport cannot start.
  base::Result<Client> build() const;

 private:
  Client::Config config_;
};

}  // namespace framework::http
