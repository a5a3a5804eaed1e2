// The frame a place's page is shown in: sandboxed, so the page reaches neither the app
// nor its cookies, whatever it runs.
export function seal(src, title) {
  const f = document.createElement('iframe');
  f.className = 'page-frame';
  f.setAttribute('sandbox', 'allow-scripts allow-forms allow-popups allow-downloads');
  f.setAttribute('referrerpolicy', 'no-referrer');
  f.setAttribute('loading', 'lazy');
  f.title = title || 'page';
  f.src = src;
  return f;
}
