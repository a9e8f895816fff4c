// Registers the service worker that keeps the app shell for reloads without the server.
// Its script is under /static/, so the server allows it the whole site explicitly.
export function registerServiceWorker() {
  if (!import.meta.env.PROD || !('serviceWorker' in navigator)) return;
  navigator.serviceWorker.register('/static/sw.js', { scope: '/' }).catch(() => {
    // Without it the editor works as before; only a reload while offline fails.
  });
}
