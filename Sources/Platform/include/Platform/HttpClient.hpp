// HTTPS GETs for the model downloader: certificate checks on, redirects followed, connect and
// stall timeouts, a deadline for the whole request, and a cancellation flag that is honoured
// within a fraction of a second whatever the connection does (nothing arriving at all included).
// Plain http is accepted only for loopback addresses (local test hubs).
#pragma once

#include "Support/MainQueue.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvel {

// The connection failed (no route, host not found, TLS failure, stalled transfer...).
class TransportError : public std::runtime_error {
public:
    // `cause`: the reason alone, for a message that names what was being fetched
    // ("transfer closed with 50 bytes remaining to read"); the whole description when empty.
    explicit TransportError(const std::string& description, std::string cause = {})
        : std::runtime_error(description), cause_(cause.empty() ? description : std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

// The caller's cancellation flag ended the request.
class RequestCancelled : public TransportError {
public:
    RequestCancelled() : TransportError("The network request was called off.", "called off") {}
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Fetches a small resource into memory (at most maxBodyBytes; more is a TransportError).
    // Either request is abandoned after `deadline`, even while bytes still trickle in, and ends
    // with RequestCancelled soon after `cancellation` is set.
    virtual HttpResponse get(const std::string& url, size_t maxBodyBytes, std::chrono::seconds deadline,
                             const CancellationToken& cancellation = nullptr) = 0;
    // Streams a resource to `onChunk`, which sees the body of a 200 answer only (another
    // status's body is dropped) and returns false to end the transfer at once (a TransportError
    // follows). Returns the final HTTP status.
    virtual long download(const std::string& url, const std::function<bool(std::string_view chunk)>& onChunk,
                          std::chrono::seconds deadline, const CancellationToken& cancellation = nullptr) = 0;
};

struct HttpTimeouts {
    long connectSeconds = 30;
    // A transfer slower than 1 byte/s for this long is abandoned.
    long stallSeconds = 60;
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpTimeouts timeouts = {});
    HttpResponse get(const std::string& url, size_t maxBodyBytes, std::chrono::seconds deadline,
                     const CancellationToken& cancellation = nullptr) override;
    long download(const std::string& url, const std::function<bool(std::string_view chunk)>& onChunk,
                  std::chrono::seconds deadline, const CancellationToken& cancellation = nullptr) override;

private:
    HttpTimeouts timeouts_;
};

// True for http(s) addresses whose host is 127.0.0.0/8, ::1 or localhost.
bool isLoopbackAddress(const std::string& url);

} // namespace corvel
