// A local page in Firefox ESR on the private desktop: a fresh profile in a folder of the caller's
// (first-run pages, telemetry, updates, safe browsing and every other background connection off
// through its user.js), the page written beside it and opened with a file:// address (or one the
// caller serves on the loopback), so nothing reaches the network. Firefox exposes page content over AT-SPI by default.
#pragma once

#include "DesktopSession.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvel::testsupport {

namespace firefox_fs = std::filesystem;

inline std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A page whose focused text area holds `text` with the caret at its end, and, when asked, a
// search box above it.
inline std::string textAreaPage(std::string_view text, bool withSearchBox = false) {
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Velmarin field</title></head>"
                       "<body style=\"margin:8px;font:16px sans-serif\">";
    if (withSearchBox) page += "<input type=\"search\" id=\"q\" style=\"width:600px\"><br>";
    page += "<textarea id=\"t\" style=\"width:820px;height:300px\">" + htmlEscaped(text) + "</textarea>";
    page += "<script>const t = document.getElementById('t'); t.focus();"
            "t.setSelectionRange(t.value.length, t.value.length); t.scrollTop = t.scrollHeight;</script>"
            "</body></html>";
    return page;
}

// Writes the profile under `folder`; the command line that opens the address in it.
inline std::vector<std::string> firefoxAt(const firefox_fs::path& folder, const std::string& address) {
    const firefox_fs::path profile = folder / "firefox-profile";
    firefox_fs::create_directories(profile);
    std::ofstream prefs(profile / "user.js");
    for (const char* pref : {
             "browser.shell.checkDefaultBrowser\", false", "browser.startup.homepage_override.mstone\", \"ignore\"",
             "browser.aboutwelcome.enabled\", false", "startup.homepage_welcome_url\", \"\"",
             "startup.homepage_welcome_url.additional\", \"\"", "browser.startup.firstrunSkipsHomepage\", true",
             "datareporting.policy.dataSubmissionEnabled\", false", "datareporting.healthreport.uploadEnabled\", false",
             "toolkit.telemetry.enabled\", false", "toolkit.telemetry.reportingpolicy.firstRun\", false",
             "app.normandy.enabled\", false", "app.update.enabled\", false", "app.update.auto\", false",
             "extensions.update.enabled\", false", "browser.safebrowsing.malware.enabled\", false",
             "browser.safebrowsing.phishing.enabled\", false", "browser.safebrowsing.downloads.enabled\", false",
             "network.captive-portal-service.enabled\", false", "network.connectivity-service.enabled\", false",
             "network.dns.disablePrefetch\", true", "network.prefetch-next\", false",
             "browser.newtabpage.enabled\", false", "browser.sessionstore.resume_from_crash\", false",
             "toolkit.startup.max_resumed_crashes\", -1", "browser.tabs.warnOnClose\", false",
             "signon.rememberSignons\", false", "browser.formfill.enable\", false",
             "layout.spellcheckDefault\", 0", "ui.caretBlinkTime\", 0",
             "browser.ping-centre.telemetry\", false", "media.autoplay.default\", 5",
         })
        prefs << "user_pref(\"" << pref << ");\n";
    prefs.close();
    return {"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(), address};
}

// Writes the profile and the page under `folder`; the command line that opens it.
inline std::vector<std::string> firefoxOnPage(const firefox_fs::path& folder, const std::string& html) {
    const firefox_fs::path page = folder / "field.html";
    firefox_fs::create_directories(folder);
    std::ofstream(page) << html;
    return firefoxAt(folder, "file://" + page.string());
}

} // namespace corvel::testsupport
