// Which media items the bin lists and in what order: search by name, a
// type filter and a sort by date, name or length. Loaded by the page and by
// node's test runner.

export const SORTS = {
  date: { label: 'Newest first', compare: (a, b) => String(b.createdAt).localeCompare(String(a.createdAt)) },
  name: { label: 'Name', compare: (a, b) => String(a.name).localeCompare(String(b.name), undefined, { numeric: true, sensitivity: 'base' }) },
  duration: { label: 'Longest first', compare: (a, b) => (Number(b.duration) || 0) - (Number(a.duration) || 0) },
};

export const TYPES = { all: 'All kinds', video: 'Video', image: 'Pictures', audio: 'Sound' };

/** The records to list: those matching `search` and `type`, sorted by `sort` (name breaks ties). */
export function binOrder(records, { search = '', sort = 'date', type = 'all' } = {}) {
  const words = search.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const compare = (SORTS[sort] ?? SORTS.date).compare;
  return records
    .filter((m) => type === 'all' || m.type === type)
    .filter((m) => words.every((w) => String(m.name).toLowerCase().includes(w)))
    .sort((a, b) => compare(a, b) || SORTS.name.compare(a, b) || String(a.id).localeCompare(String(b.id)));
}
