// A model hub on 127.0.0.1 for tests: serves a listing and files for one repository, with a
// redirect on every "/resolve/" request, and counts the file requests it answers. It can also
// misbehave: send a listing's or a file's headers and then nothing, or drip a listing.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

namespace corvel::testhub {

class LoopbackHub {
public:
    struct File {
        std::string body;
        std::string listedSha256; // empty: no lfs entry
        bool listSize = true;
        std::optional<int64_t> listedSize; // listed instead of the body's size
        int trickleMilliseconds = 0;       // > 0: the body is sent one byte at a time, this far apart
        bool stallAfterHeaders = false;    // the headers go out, then nothing until the hub stops
        std::optional<size_t> closeAfterBytes; // the connection closes after this much of the body

        File(std::string body = {}, std::string listedSha256 = {}, bool listSize = true,
             std::optional<int64_t> listedSize = std::nullopt, int trickleMilliseconds = 0)
            : body(std::move(body)), listedSha256(std::move(listedSha256)), listSize(listSize),
              listedSize(listedSize), trickleMilliseconds(trickleMilliseconds) {}
    };

    LoopbackHub() {
        server_.Get(R"(/api/models/(.+)/tree/([^/?]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++listings_;
            if (listingStatus_ != 200) {
                res.status = listingStatus_;
                return;
            }
            const std::string body = listing_.empty() ? makeListing() : listing_;
            if (stalledListings_ > 0) {
                --stalledListings_;
                serveBadly(res, body, listingStall_, listingDripMilliseconds_);
                return;
            }
            res.set_content(body, "application/json");
            (void)req;
        });
        // Paths arrive decoded; names may hold any byte but "/" and NUL, line feeds included.
        server_.Get(R"(/([\s\S]+)/resolve/([^/]+)/([\s\S]+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/cdn/" + encodePath(req.matches[3]));
        });
        server_.Get(R"(/cdn/([\s\S]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            std::string path = req.matches[1];
            ++requests_[path];
            auto it = files_.find(path);
            if (it == files_.end() || refused_.count(path)) {
                res.status = it == files_.end() ? 404 : 403;
                return;
            }
            if (it->second.closeAfterBytes) {
                const std::string body = it->second.body;
                const size_t sent = std::min(*it->second.closeAfterBytes, body.size());
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset < sent) sink.write(body.data() + offset, sent - offset);
                                             return offset < sent;
                                         });
                return;
            }
            if (it->second.stallAfterHeaders) {
                serveBadly(res, it->second.body, Stall::afterHeaders, 0);
                return;
            }
            if (it->second.trickleMilliseconds > 0) {
                serveBadly(res, it->second.body, Stall::drip, it->second.trickleMilliseconds);
                return;
            }
            res.set_content(it->second.body, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackHub() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    enum class Stall { afterHeaders, drip };
    // The next `count` listings misbehave: their headers and then nothing, or their body one byte
    // every `dripMilliseconds`.
    void stallListings(Stall how, int count = 1 << 30, int dripMilliseconds = 500) {
        std::lock_guard lock(mutex_);
        listingStall_ = how;
        stalledListings_ = count;
        listingDripMilliseconds_ = dripMilliseconds;
    }

    void addFile(const std::string& path, File file) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(file);
    }
    void refuse(const std::string& path) {
        std::lock_guard lock(mutex_);
        refused_.insert({path, true});
    }
    void setListingStatus(int status) {
        std::lock_guard lock(mutex_);
        listingStatus_ = status;
    }
    // Replaces the generated listing with raw JSON.
    void setRawListing(std::string json) {
        std::lock_guard lock(mutex_);
        listing_ = std::move(json);
    }
    // Extra listing items (folders, hostile paths) appended to the generated listing.
    void addListingItem(std::string json) {
        std::lock_guard lock(mutex_);
        extraItems_.push_back(std::move(json));
    }
    int requestsFor(const std::string& path) {
        std::lock_guard lock(mutex_);
        return requests_[path];
    }
    int listingRequests() {
        std::lock_guard lock(mutex_);
        return listings_;
    }

private:
    // Handlers that stall poll for the hub's end (or the client's going away), so the server's
    // threads are freed when the hub is destroyed.
    void serveBadly(httplib::Response& res, const std::string& body, Stall how, int dripMilliseconds) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body, how, dripMilliseconds](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (how == Stall::afterHeaders) {
                                         while (!stopping_ && sink.is_writable())
                                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                         return false;
                                     }
                                     for (int waited = 0; waited < dripMilliseconds && !stopping_; waited += 10)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     if (stopping_) return false;
                                     sink.write(body.data() + offset, 1);
                                     return true;
                                 });
    }

    std::string makeListing() const {
        std::string out = "[";
        bool first = true;
        for (const auto& [path, file] : files_) {
            if (!first) out += ",";
            first = false;
            out += R"({"type":"file","path":)" + nlohmann::json(path).dump();
            if (file.listSize)
                out += ",\"size\":" + std::to_string(file.listedSize.value_or(static_cast<int64_t>(file.body.size())));
            if (!file.listedSha256.empty()) out += R"(,"lfs":{"oid":")" + file.listedSha256 + "\"}";
            out += "}";
        }
        for (const auto& item : extraItems_) out += (first ? "" : ",") + item, first = false;
        return out + "]";
    }

    static std::string encodePath(const std::string& path) {
        std::string out;
        for (unsigned char c : path) {
            if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                char buffer[4];
                std::snprintf(buffer, sizeof buffer, "%%%02X", c);
                out += buffer;
            }
        }
        return out;
    }

    httplib::Server server_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, bool> refused_;
    std::map<std::string, int> requests_;
    std::vector<std::string> extraItems_;
    std::string listing_;
    int listingStatus_ = 200;
    int listings_ = 0;
    Stall listingStall_ = Stall::afterHeaders;
    int stalledListings_ = 0;
    int listingDripMilliseconds_ = 500;
};

} // namespace corvel::testhub
