# Provider settings: one place, fed into one generated header (and the UI's build configuration).
# Defaults lie in documentation ranges so nothing here reaches a real network.
set(KORVO_API_HOST "api.korvovpn.example" CACHE STRING "Account API host (base path /v3)")
set(KORVO_WEB_BASE "https://korvovpn.example" CACHE STRING "Provider web pages")
set(KORVO_PROVIDER_RESOLVER_V4 "198.51.100.53" CACHE STRING "Provider IPv4 resolver (kill switch lets it through; the HTTP bridge and the daemon's endpoint resolution ask it)")
set(KORVO_PROVIDER_RESOLVER_V6 "2001:db8::53" CACHE STRING "Provider IPv6 resolver")
set(KORVO_VERSION "${PROJECT_VERSION}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/provider_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/korvo/provider_settings.h @ONLY)
add_library(korvo_settings INTERFACE)
target_include_directories(korvo_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
