// The shell's end of the invoke channel, run in an isolated script world of the top frame only, and only
// on the program's own pages: forwards the page's calls to the shell and hands answers and events back.
(() => {
  if (window.top !== window || window.location.protocol !== 'kestrel:') return;
  const channel = window.webkit.messageHandlers.kestrel;
  document.addEventListener('kestrel:call', (event) => {
    if (typeof event.detail === 'string') channel.postMessage(event.detail);
  });
  window.__kestrelDeliver = (kind, text) => document.dispatchEvent(new CustomEvent(kind, { detail: text }));
})();
