// Browser-only service worker: it takes over at once and leaves every request to the
// network. Inside the desktop shell registration is refused and this file never runs.
self.addEventListener("install", () => {
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});
