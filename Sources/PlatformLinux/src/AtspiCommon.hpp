// Ownership and error helpers around libatspi's GObjects, shared by the desktop and its elements.
#pragma once

#include <atspi/atspi.h>

#include <cstring>
#include <string>
#include <utility>

namespace corvel::atspi {

// A strong reference to a GObject (accessibles and their interfaces).
template <typename T> class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller owns (libatspi's "transfer full" returns).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static Ref retain(T* p) {
        Ref r;
        r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
        return r;
    }
    Ref(const Ref& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { *this = Ref(); }

  private:
    T* p_ = nullptr;
};

using Accessible = Ref<AtspiAccessible>;

// Told of every call on this thread whose error says the app did not answer within its timeout
// (the desktop marks the app late; see TimedCall).
void noteTimedOut();

// Collects a GError and frees it; `failed()` says whether the call reported one. An error that says
// the call timed out is reported to noteTimedOut().
class Error {
  public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { clear(); }
    GError** out() {
        clear();
        return &e_;
    }
    bool failed() const { return e_ != nullptr; }
    void clear() {
        if (!e_) return;
        if (e_->message && std::strstr(e_->message, "timeout")) noteTimedOut();
        g_error_free(e_);
        e_ = nullptr;
    }

  private:
    GError* e_ = nullptr;
};

// Takes a g_malloc'ed string; empty optional for null.
inline bool takeString(gchar* s, std::string& out) {
    if (!s) return false;
    out.assign(s);
    g_free(s);
    return true;
}

} // namespace corvel::atspi
