#include <curl/curl.h>

#include <mutex>

#include "http_bridge/client_builder.h"

namespace korvo::http_bridge {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CookieStore::CookieStore() {
  ensure_curl_initialised();
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CookieStore::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CookieStore::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  share_ = share;
}

CookieStore::~CookieStore() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

void CookieStore::lock(void*, int data, int, void* self) {
  static_cast<CookieStore*>(self)->locks_[static_cast<std::size_t>(data) % 16].lock();
}

void CookieStore::unlock(void*, int data, void* self) {
  static_cast<CookieStore*>(self)->locks_[static_cast<std::size_t>(data) % 16].unlock();
}

}  // namespace korvo::http_bridge
