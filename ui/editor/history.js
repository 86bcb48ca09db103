// The undo history: snapshots of the document, each with an id of its own,
// never reused, so that the saved mark names the state that was sent, not a
// place in the list, which a later change after an undo takes over.
function createHistory(limit) {
  let entries = [];
  let at = -1;
  let nextId = 0;
  let savedId = -1;
  const current = () => entries[at] ?? null;
  return {
    // A fresh document, as loaded: nothing to lose yet.
    reset(state) {
      entries = [{ id: nextId++, ...state }];
      at = 0;
      savedId = entries[0].id;
    },
    // A change drops the entries an undo left ahead, and the oldest past the limit.
    commit(state) {
      entries.splice(at + 1);
      entries.push({ id: nextId++, ...state });
      if (entries.length > limit) entries.shift();
      at = entries.length - 1;
    },
    // The entry one step back or on, made current; null where there is none.
    undo() {
      return at > 0 ? entries[--at] : null;
    },
    redo() {
      return at < entries.length - 1 ? entries[++at] : null;
    },
    canUndo: () => at > 0,
    canRedo: () => at < entries.length - 1,
    currentId: () => (current() ? current().id : -1),
    markSaved(id) {
      savedId = id;
    },
    // Nothing to lose until the image has come: a close request then closes.
    dirty: () => entries.length > 0 && current().id !== savedId,
  };
}
