/*
 * Implements the page's update commands and the install sequence they share.
 * install_desktop_update takes an UpdateFlowClaim, checks for a release and insists that the
 * page's version still matches. Then install_release downloads into the cache, locks the install
 * gate and installs. Each failing step returns an error, and the claim's destructor clears busy on
 * every early return. cancel_desktop_update only sets cancel_requested, which the download
 * receives and install_release checks before and after taking the gate. spawn_install_tidy takes
 * the same gate on the blocking pool.
 */
#include "shell/updates/update_flow.hpp"

#include <algorithm>

#include "desktop_updates/limits.hpp"
#include "desktop_updates/progress.hpp"
#include "text/utf8.hpp"

namespace shell {

namespace {

// Turns one of the code constants into an error whose text is the code itself.
base::Error code(std::string_view c) { return base::err(std::string(c)); }

// Pads to at least two digits: 7 gives "07", while 12 and 123 stay as they are.
std::string two_digits(unsigned v) {
  std::string s = std::to_string(v);
  return v < 10 ? "0" + s : s;
}

// The White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text is empty or white space only. Bytes that are no UTF-8 count as
// something: a text the page cannot have meant as blank.
bool is_blank(std::string_view s) {
  while (!s.empty()) {
    const auto c = text::utf8_code_point(s);
    // For example, the two bytes C2 A0 decode to U+00A0, which is white space, so the loop moves
    // past both bytes.
    if (!c || !is_unicode_white_space(c->value)) return false;
    s.remove_prefix(c->length);
  }
  // The empty text reaches here at once and counts as blank.
  return true;
}

}  // namespace

std::optional<UpdateFlowClaim> UpdateFlowClaim::take(DesktopUpdateState& state) {
  // exchange answers the old value: true means another flow holds busy, and nothing is changed.
  if (state.busy.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  // This is cleared only after winning busy, so a losing caller never wipes a cancel meant for the
  // running flow.
  state.cancel_requested.store(false, std::memory_order_release);
  return UpdateFlowClaim(state);
}

UpdateFlowClaim::~UpdateFlowClaim() {
  // A moved-from claim, or one after keep_after_install, has a null state_ and leaves busy set.
  if (state_ != nullptr) state_->busy.store(false, std::memory_order_release);
}

std::string pub_date_text(const framework::OffsetDateTime& t) {
  std::string out;
  // The year is negated as a 64-bit value: -44 gives magnitude 44, printed "-0044".
  const auto year_magnitude = static_cast<std::uint32_t>(t.year < 0 ? -static_cast<std::int64_t>(t.year) : t.year);
  std::string year = std::to_string(year_magnitude);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (t.year < 0) out += '-';
  out += year + "-" + two_digits(t.month) + "-" + two_digits(t.day) + " ";
  out += std::to_string(t.hour) + ":" + two_digits(t.minute) + ":" + two_digits(t.second) + ".";
  // A nanosecond of 250000000 becomes "25" after trimming, 0 pads to nine zeros and trims to "0",
  // and 5 becomes "000000005".
  std::string fraction = std::to_string(t.nanosecond);
  fraction.insert(0, 9 - std::min<std::size_t>(9, fraction.size()), '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  out += fraction + " ";
  const int offset = t.offset_minutes;
  // An offset of -330 minutes gives magnitude 330, printed "-05:30:00".
  const unsigned magnitude = static_cast<unsigned>(offset < 0 ? -offset : offset);
  out += offset < 0 ? '-' : '+';
  out += two_digits(magnitude / 60) + ":" + two_digits(magnitude % 60) + ":00";
  return out;
}

framework::OrderedJson desktop_update_check(const std::string& current_version,
                                            const std::optional<framework::Update>& found) {
  framework::OrderedJson j = framework::OrderedJson::object();
  j["currentVersion"] = current_version;
  j["available"] = found.has_value();
  j["version"] = found ? framework::OrderedJson(found->version) : framework::OrderedJson(nullptr);
  // Absent notes or dates of a found release are written as null, not left out.
  j["notes"] = found && found->notes ? framework::OrderedJson(*found->notes) : framework::OrderedJson(nullptr);
  j["pubDate"] = found && found->pub_date ? framework::OrderedJson(pub_date_text(*found->pub_date))
                                          : framework::OrderedJson(nullptr);
  return j;
}

base::Result<void> ensure_expected_update_version(std::string_view expected, std::string_view found) {
  // The blank check comes first, so an empty expected version fails even when found is empty too.
  if (is_blank(expected) || expected != found) return code(kUpdateVersionChanged);
  return {};
}

base::Result<void> install_release(const framework::AppHandle& app, const UpdateServices& services,
                                   const framework::Update& update, DesktopUpdateState& state,
                                   DesktopInstallGate& gate) {
  const auto cache = update_cache_dir(app);
  if (!cache) return code(desktop_updates::kCacheUnavailable);
  // The download gets cancel_requested itself, so a cancel can reach it mid-transfer; its own
  // error is passed on unchanged.
  auto build = services.download(app, update, *cache, state.cancel_requested);
  if (!build) return base::err(build.error());
  if (state.cancel_requested.load(std::memory_order_acquire)) return code(desktop_updates::kCancelled);

  // This may wait while spawn_install_tidy holds the gate; `held` keeps the lock until return.
  auto held = gate.lock.lock();
  // A cancel that arrived while waiting for the gate still stops the flow.
  if (state.cancel_requested.load(std::memory_order_acquire)) return code(desktop_updates::kCancelled);
  // From here on a cancel request has no effect.
  desktop_updates::emit(page_progress(app), desktop_updates::installing_progress(build->size));
  auto installed = services.install(app, update, *build);
  // The install's own error is replaced by the fixed code.
  if (!installed) return code(kUpdateInstallFailed);
  return {};
}

base::Result<framework::OrderedJson> check_desktop_update(const framework::AppHandle& app,
                                                          const UpdateServices& services) {
  const std::string current = app.package_info().version.to_string();
  auto found = services.check(app);
  // A failed check passes its error on; a check that finds no release is no error and answers
  // available false.
  if (!found) return base::err(found.error());
  return desktop_update_check(current, *found);
}

base::Result<void> install_desktop_update(const framework::AppHandle& app, const UpdateServices& services,
                                          const std::string& expected_version, DesktopUpdateState& state,
                                          DesktopInstallGate& gate) {
  // Every return below ends the claim before the page hears the answer.
  auto claim = UpdateFlowClaim::take(state);
  // Another running flow makes this refuse before any check, leaving cancel_requested untouched.
  if (!claim) return code(kUpdateAlreadyRunning);
  ORVEL_TRY(found, services.check(app));
  if (!found) return code(kUpdateNotAvailable);
  ORVEL_TRY(ensure_expected_update_version(expected_version, found->version));
  ORVEL_TRY(install_release(app, services, *found, state, gate));
  // Disarms the claim so busy stays set and no new flow can start before the restart.
  claim->keep_after_install();
  services.restart(app);
  return {};
}

framework::Json cancel_desktop_update(DesktopUpdateState& state) {
  // Only a flag: with no flow running it lingers until the next claim clears it.
  state.cancel_requested.store(true, std::memory_order_release);
  return framework::Json(nullptr);
}

void spawn_install_tidy(const framework::AppHandle& app, std::shared_ptr<const UpdateServices> services) {
  app.runtime().spawn_blocking([app, services = std::move(services)] {
    // The gate is held for the whole tidy, so an install step can never run alongside it.
    auto held = app.state<DesktopInstallGate>().lock.lock();
    services->tidy(app);
  });
}

}  // namespace shell
