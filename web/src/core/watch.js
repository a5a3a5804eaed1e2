// Changes of the open place's tree, from its event stream: written paths, changed
// listings, and a reset that changes everything.
import { createCleanups, dirname, within } from './util.js';
import { onPlaceEvent } from './net.js';

// fn(paths) for changes within the folder (every change when none is given); at a reset, fn(null).
export function onTreeChange(fn, folder) {
  return onPlaceEvent((e) => {
    if (e.type === 'reset') return fn(null);
    if (e.type !== 'tree') return;
    const paths = (e.paths || []).filter((p) => folder === undefined || within(dirname(p), folder) || within(p, folder));
    if (paths.length) fn(paths);
  });
}

// fn(paths) with the changed paths that pass the test; fn() with none at a reset.
export function onStir(test, fn) {
  return onPlaceEvent((e) => {
    if (e.type === 'reset') return fn();
    if (e.type !== 'tree') return;
    const paths = (e.paths || []).filter(test);
    if (paths.length) fn(paths);
  });
}

// What a view is given for an entry: the entry and the clean-ups of what it sets up.
export function ctxFor(entry) {
  const cleanups = createCleanups();
  return { entry, cleanups, onTreeChange: (fn) => cleanups.add(onTreeChange(fn, dirname(entry.path))) };
}
