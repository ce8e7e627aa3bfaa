// HTTPS GETs for the model downloader: certificate checks on, redirects followed, connect and
// stall timeouts. Plain http is accepted only for loopback addresses (local test hubs).
#pragma once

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
    using std::runtime_error::runtime_error;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Fetches a small resource into memory (at most maxBodyBytes; more is a TransportError).
    virtual HttpResponse get(const std::string& url, size_t maxBodyBytes = 64u << 20) = 0;
    // Streams a resource to `onChunk`, which sees the body of a 200 answer only (another
    // status's body is dropped) and returns false to end the transfer at once (a TransportError
    // follows). The whole transfer is abandoned after `deadline`, even while bytes still
    // trickle in. Returns the final HTTP status.
    virtual long download(const std::string& url, const std::function<bool(std::string_view chunk)>& onChunk,
                          std::chrono::seconds deadline) = 0;
};

struct HttpTimeouts {
    long connectSeconds = 30;
    // A transfer slower than 1 byte/s for this long is abandoned.
    long stallSeconds = 60;
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpTimeouts timeouts = {});
    HttpResponse get(const std::string& url, size_t maxBodyBytes = 64u << 20) override;
    long download(const std::string& url, const std::function<bool(std::string_view chunk)>& onChunk,
                  std::chrono::seconds deadline) override;

private:
    HttpTimeouts timeouts_;
};

// True for http(s) addresses whose host is 127.0.0.0/8, ::1 or localhost.
bool isLoopbackAddress(const std::string& url);

} // namespace corvel
