// The provider's settings, fixed at build time from the repository's provider settings file.
export const provider = __KORVO_PROVIDER__;

export const API_BASE = `https://${provider.api_host}/v3`;
export const CONNECT_TIMEOUT_MS = 6000;
// However long the provider takes, a request ends this long after it began.
export const REQUEST_DEADLINE_MS = 30_000;
