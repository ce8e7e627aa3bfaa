// The apps a thread whose calls to other apps are bounded passes over for a while, after one of
// them kept a call waiting its whole bound: one busy or stopped app must not make every call of
// the thread wait again. A patient call (one no key waits for, allowed to wait longer) still asks
// an app passed over for keeping a short call waiting, since a busy app may well answer it; an app
// that kept a patient call waiting its whole bound is passed over by every call.
#pragma once

#include <map>
#include <string>

namespace corvel {

class LateApps {
  public:
    explicit LateApps(double passOverSeconds) : passOverSeconds_(passOverSeconds) {}

    // Whether a call to `app` at `now` is given up at once. A mark whose time has come is dropped:
    // the next call may wait its bound again.
    bool passesOver(const std::string& app, double now, bool patient);
    // `app` kept a call (patient or not) waiting its whole bound at `now`. Whether it was marked
    // already.
    bool markLate(const std::string& app, double now, bool patient);
    // Whether `app` is marked at all (its calls in progress give up at once).
    bool isMarked(const std::string& app) const { return marks_.count(app) > 0; }

  private:
    struct Mark {
        double until = 0;
        bool patient = false;
    };
    // Bus names are never reused: the marks are dropped whole past this many.
    static constexpr size_t markBound = 64;
    double passOverSeconds_;
    std::map<std::string, Mark> marks_;
};

} // namespace corvel
