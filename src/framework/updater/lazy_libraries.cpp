// The transfer and unpacking libraries are needed only once an update is checked for or
// installed, yet linking them made every launch map them and a dozen libraries of their
// own, and search all of them for every symbol the web engine binds. Instead, the few
// functions the updater calls are defined here and load the library on first use.
//
// Each definition resolves its real counterpart once. When a library cannot be loaded
// the calls answer as the library does when it cannot start (no handle, a failure
// code), which the callers already turn into a failed update. A function of either
// library that the updater starts to call must be added here: until it is, the link fails.
// Without it the header turns curl_easy_setopt and curl_easy_getinfo into macros, and
// the definitions below could not be written; the name is the library's own.
#define CURL_DISABLE_TYPECHECK  // NOLINT(readability-identifier-naming)
#include <curl/curl.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>

#include "sys/shared_library.hpp"

namespace {

// The sonames match the headers built against (libcurl4-*-dev, libarchive-dev).
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr const char* kArchiveLibrary = "libarchive.so.13";

// Per process, like every loaded library: each application of the process shares them.
void* curl_library() {
  static void* const handle = sys::open_library(kCurlLibrary);
  return handle;
}

void* archive_library() {
  static void* const handle = sys::open_library(kArchiveLibrary);
  return handle;
}

}  // namespace

#define ORVEL_RESOLVE(library, name) static const auto fn = sys::library_function<decltype(&::name)>(library(), #name)

// ------------------------------------------------------------------------------- curl

#define ORVEL_CURL(ret, name, failure, params, args) \
  extern "C" ret name params {                       \
    ORVEL_RESOLVE(curl_library, name);               \
    if (fn == nullptr) return failure;               \
    return fn args;                                  \
  }

ORVEL_CURL(CURLcode, curl_global_init, CURLE_FAILED_INIT, (long flags), (flags))
ORVEL_CURL(CURL*, curl_easy_init, nullptr, (void), ())
ORVEL_CURL(const char*, curl_easy_strerror, "the transfer library cannot be loaded", (CURLcode code), (code))
ORVEL_CURL(CURLM*, curl_multi_init, nullptr, (void), ())
ORVEL_CURL(CURLMcode, curl_multi_add_handle, CURLM_INTERNAL_ERROR, (CURLM * multi, CURL* easy), (multi, easy))
ORVEL_CURL(CURLMcode, curl_multi_remove_handle, CURLM_INTERNAL_ERROR, (CURLM * multi, CURL* easy), (multi, easy))
ORVEL_CURL(CURLMcode, curl_multi_perform, CURLM_INTERNAL_ERROR, (CURLM * multi, int* running), (multi, running))
ORVEL_CURL(CURLMcode, curl_multi_poll, CURLM_INTERNAL_ERROR,
           (CURLM * multi, struct curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready),
           (multi, extra, count, timeout_ms, ready))
ORVEL_CURL(CURLMsg*, curl_multi_info_read, nullptr, (CURLM * multi, int* queued), (multi, queued))
ORVEL_CURL(CURLMcode, curl_multi_cleanup, CURLM_INTERNAL_ERROR, (CURLM * multi), (multi))
ORVEL_CURL(struct curl_slist*, curl_slist_append, nullptr, (struct curl_slist * list, const char* text), (list, text))

extern "C" void curl_easy_cleanup(CURL* easy) {
  ORVEL_RESOLVE(curl_library, curl_easy_cleanup);
  if (fn != nullptr) fn(easy);
}

extern "C" void curl_slist_free_all(struct curl_slist* list) {
  ORVEL_RESOLVE(curl_library, curl_slist_free_all);
  if (fn != nullptr) fn(list);
}

// The two variadic entries must keep the library's prototypes, whose last named
// parameter is an enumeration; it has the size of an int and is not promoted.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says the type of its one argument, exactly as the library reads it.
// va_start has begun the list before every va_arg below; the static analyzer reports it
// as not begun, a false report. The branches differ in the type va_arg reads, which the
// clone check does not compare. Hence the NOLINTs.
extern "C" CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  ORVEL_RESOLVE(curl_library, curl_easy_setopt);
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {           // NOLINT(bugprone-branch-clone)
    result = fn(easy, option, va_arg(args, long));  // NOLINT(clang-analyzer-valist.Uninitialized)
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = fn(easy, option, va_arg(args, void*));  // NOLINT(clang-analyzer-valist.Uninitialized)
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = fn(easy, option, va_arg(args, AnyFunction));  // NOLINT(clang-analyzer-valist.Uninitialized)
  } else if (option < CURLOPTTYPE_BLOB) {
    result = fn(easy, option, va_arg(args, curl_off_t));  // NOLINT(clang-analyzer-valist.Uninitialized)
  } else {
    result = fn(easy, option, va_arg(args, void*));  // NOLINT(clang-analyzer-valist.Uninitialized)
  }
  va_end(args);
  return result;
}

// Every query writes through one pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  ORVEL_RESOLVE(curl_library, curl_easy_getinfo);
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  return fn(easy, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// ---------------------------------------------------------------------------- archive

#define ORVEL_ARCHIVE(ret, name, failure, params, args) \
  extern "C" ret name params {                          \
    ORVEL_RESOLVE(archive_library, name);               \
    if (fn == nullptr) return failure;                  \
    return fn args;                                     \
  }

#define ORVEL_ARCHIVE_VOID(name, params, args) \
  extern "C" void name params {                \
    ORVEL_RESOLVE(archive_library, name);      \
    if (fn != nullptr) fn args;                \
  }

ORVEL_ARCHIVE(struct archive*, archive_read_new, nullptr, (void), ())
ORVEL_ARCHIVE(struct archive*, archive_write_disk_new, nullptr, (void), ())
ORVEL_ARCHIVE(int, archive_read_support_filter_gzip, ARCHIVE_FATAL, (struct archive * a), (a))
ORVEL_ARCHIVE(int, archive_read_support_format_tar, ARCHIVE_FATAL, (struct archive * a), (a))
ORVEL_ARCHIVE(int, archive_read_open, ARCHIVE_FATAL,
              (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
               archive_close_callback* close),
              (a, data, open, read, close))
ORVEL_ARCHIVE(int, archive_read_next_header, ARCHIVE_FATAL, (struct archive * a, struct archive_entry** entry),
              (a, entry))
ORVEL_ARCHIVE(int, archive_read_data_block, ARCHIVE_FATAL,
              (struct archive * a, const void** buffer, size_t* size, la_int64_t* offset), (a, buffer, size, offset))
ORVEL_ARCHIVE(int, archive_read_free, ARCHIVE_FATAL, (struct archive * a), (a))
ORVEL_ARCHIVE(const char*, archive_error_string, "the archive library cannot be loaded", (struct archive * a), (a))
ORVEL_ARCHIVE(int, archive_write_disk_set_options, ARCHIVE_FATAL, (struct archive * a, int flags), (a, flags))
ORVEL_ARCHIVE(int, archive_write_header, ARCHIVE_FATAL, (struct archive * a, struct archive_entry* entry), (a, entry))
ORVEL_ARCHIVE(la_ssize_t, archive_write_data_block, ARCHIVE_FATAL,
              (struct archive * a, const void* buffer, size_t size, la_int64_t offset), (a, buffer, size, offset))
ORVEL_ARCHIVE(int, archive_write_finish_entry, ARCHIVE_FATAL, (struct archive * a), (a))
ORVEL_ARCHIVE(int, archive_write_close, ARCHIVE_FATAL, (struct archive * a), (a))
ORVEL_ARCHIVE(int, archive_write_free, ARCHIVE_FATAL, (struct archive * a), (a))
ORVEL_ARCHIVE(__LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry * e), (e))
ORVEL_ARCHIVE(__LA_MODE_T, archive_entry_perm, 0, (struct archive_entry * e), (e))
ORVEL_ARCHIVE(la_int64_t, archive_entry_size, 0, (struct archive_entry * e), (e))
ORVEL_ARCHIVE(const char*, archive_entry_pathname, nullptr, (struct archive_entry * e), (e))
ORVEL_ARCHIVE(const char*, archive_entry_hardlink, nullptr, (struct archive_entry * e), (e))
ORVEL_ARCHIVE(const char*, archive_entry_symlink, nullptr, (struct archive_entry * e), (e))
ORVEL_ARCHIVE_VOID(archive_entry_set_pathname, (struct archive_entry * e, const char* name), (e, name))
ORVEL_ARCHIVE_VOID(archive_entry_set_hardlink, (struct archive_entry * e, const char* name), (e, name))
ORVEL_ARCHIVE_VOID(archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T perm), (e, perm))
ORVEL_ARCHIVE_VOID(archive_entry_set_size, (struct archive_entry * e, la_int64_t size), (e, size))
