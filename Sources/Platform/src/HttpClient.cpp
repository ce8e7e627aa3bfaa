// libcurl behind HttpClient.
#include "Platform/HttpClient.hpp"

#include "CoreModel/TextContext.hpp"
#include "Support/Text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace corvel {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

Easy makeEasy(const std::string& url, const HttpTimeouts& timeouts) {
    globalInit();
    Easy easy(curl_easy_init());
    if (!easy) throw TransportError("Couldn't start a network request.", "couldn't start the request");
    const bool loopback = isLoopbackAddress(url);
    if (!text::startsWith(url, "https://") && !loopback)
        throw TransportError("Refusing a non-HTTPS address.", "the address isn't HTTPS");
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Loopback test hubs speak plain http; everything else must stay on https, redirects too.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeouts.connectSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeouts.stallSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A request called off while a host name is still being resolved must not wait for the
    // resolver to give up.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(c, CURLOPT_USERAGENT, "velmarin");
    return easy;
}

// How long the transfer loop waits for the socket before it looks at the cancellation flag again.
constexpr int cancellationPollMilliseconds = 50;

// Runs the transfer on a multi handle so that the cancellation flag is looked at every few
// tens of milliseconds, also while the connection sends nothing at all.
void perform(CURL* c, char* errorBuffer, const CancellationToken& cancellation) {
    struct Multi {
        CURLM* multi = curl_multi_init();
        CURL* easy = nullptr;
        ~Multi() {
            if (easy) curl_multi_remove_handle(multi, easy);
            if (multi) curl_multi_cleanup(multi);
        }
    } m;
    if (!m.multi || curl_multi_add_handle(m.multi, c) != CURLM_OK)
        throw TransportError("Couldn't start a network request.", "couldn't start the request");
    m.easy = c;
    for (;;) {
        if (cancellation && cancellation->isCancelled()) throw RequestCancelled();
        int running = 0;
        CURLMcode mc = curl_multi_perform(m.multi, &running);
        if (mc == CURLM_OK && running == 0) break;
        if (mc == CURLM_OK) mc = curl_multi_poll(m.multi, nullptr, 0, cancellationPollMilliseconds, nullptr);
        if (mc != CURLM_OK) {
            const std::string detail = curl_multi_strerror(mc);
            throw TransportError("The network request failed: " + detail, detail);
        }
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m.multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == c) rc = message->data.result;
    if (rc != CURLE_OK) {
        const std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        throw TransportError("The network request failed: " + detail, detail);
    }
}

void setDeadline(CURL* c, std::chrono::seconds deadline) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(std::max<int64_t>(deadline.count(), 1)));
}

struct MemorySink {
    std::string* body;
    size_t limit;
    bool overflow = false;
};

size_t writeMemory(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<MemorySink*>(user);
    size_t n = size * count;
    if (sink->body->size() + n > sink->limit) {
        sink->overflow = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

struct ChunkSink {
    CURL* easy;
    const std::function<bool(std::string_view)>* onChunk;
};

size_t writeChunk(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<ChunkSink*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return n; // an error page: the caller only needs the status
    return (*sink->onChunk)(std::string_view(data, n)) ? n : 0;
}

} // namespace

bool isLoopbackAddress(const std::string& url) {
    // The page-host rules already parse http(s) authorities (user info, ports, brackets).
    const auto host = TextContext::normalizedWebsiteHost(url);
    if (!host) return false;
    if (*host == "localhost" || *host == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host->c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

CurlHttpClient::CurlHttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) {}

HttpResponse CurlHttpClient::get(const std::string& url, size_t maxBodyBytes, std::chrono::seconds deadline,
                                 const CancellationToken& cancellation) {
    Easy easy = makeEasy(url, timeouts_);
    HttpResponse response;
    MemorySink sink{&response.body, maxBodyBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, writeMemory);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    setDeadline(easy.get(), deadline);
    try {
        perform(easy.get(), errorBuffer, cancellation);
    } catch (const RequestCancelled&) {
        throw;
    } catch (const TransportError&) {
        if (sink.overflow)
            throw TransportError("The server's answer is too large.",
                                 "the answer is larger than " + std::to_string(maxBodyBytes) + " bytes");
        throw;
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

long CurlHttpClient::download(const std::string& url, const std::function<bool(std::string_view)>& onChunk,
                              std::chrono::seconds deadline, const CancellationToken& cancellation) {
    Easy easy = makeEasy(url, timeouts_);
    ChunkSink sink{easy.get(), &onChunk};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, writeChunk);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    setDeadline(easy.get(), deadline);
    perform(easy.get(), errorBuffer, cancellation);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

} // namespace corvel
