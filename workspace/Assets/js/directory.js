// The team directory: the people who support the studio's productions,
// kept by the service as one document. The page lists, adds, edits and
// removes contacts and saves the whole list after every edit.

import { api } from './api.js';
import { $, h, icon } from './ui.js';

// Contacts written by this page carry the current directory schema, so the
// service keeps them whatever their role.
const SCHEMA = 2;
const FIELDS = [
  { key: 'name', label: 'Name', type: 'text', required: true, autocomplete: 'name' },
  { key: 'role', label: 'Role', type: 'text', autocomplete: 'organization-title' },
  { key: 'email', label: 'Email', type: 'email', autocomplete: 'email' },
  { key: 'phone', label: 'Phone', type: 'tel', autocomplete: 'tel' },
  { key: 'notes', label: 'Notes', type: 'textarea' },
];

const isContact = (c) => c && typeof c === 'object' && !Array.isArray(c);

export class DirectoryDialog {
  constructor(dialog) {
    this.dialog = dialog;
    this.list = $('#team-list', dialog);
    this.status = $('#team-status', dialog);
    this.first = $('#team-first', dialog);
    this.form = $('#team-form', dialog);
    this.formTitle = $('#team-form-title', dialog);
    this.addButton = $('#team-add', dialog);
    this.contacts = [];
    this.initialized = true;
    this.editing = null; // index being edited, or -1 for a new contact
    this.saving = false;

    this.addButton.addEventListener('click', () => this.edit(-1));
    $('#team-first-add', dialog).addEventListener('click', () => this.edit(-1));
    $('#team-form-cancel', dialog).addEventListener('click', () => this.closeForm());
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.saveForm();
    });
    $('#team-close', dialog).addEventListener('click', () => dialog.close());
  }

  async open() {
    this.dialog.showModal();
    this.closeForm();
    await this.load();
  }

  async load() {
    this.setStatus('Loading the directory…');
    this.list.replaceChildren();
    try {
      const doc = await api.directory();
      this.contacts = Array.isArray(doc?.contacts) ? doc.contacts : [];
      this.initialized = doc?.initialized !== false;
      this.setStatus('');
    } catch (err) {
      this.contacts = [];
      this.setStatus(err.message, 'error');
    }
    this.render();
  }

  setStatus(text, kind = 'info') {
    this.status.replaceChildren(text ? h('p', { class: `notice notice-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text) : '');
  }

  render() {
    this.first.hidden = this.initialized || this.contacts.length > 0 || this.editing !== null;
    this.addButton.hidden = !this.first.hidden;
    if (!this.contacts.length) {
      this.list.replaceChildren(this.initialized ? h('li', { class: 'empty-note' }, 'The directory is empty.') : '');
      return;
    }
    this.list.replaceChildren(
      ...this.contacts.map((c, i) => {
        if (!isContact(c)) {
          return h('li', { class: 'contact contact-raw' }, h('div', { class: 'contact-main' }, h('span', { class: 'contact-name' }, 'Unrecognised entry'), h('code', {}, JSON.stringify(c))));
        }
        const edit = h('button', { type: 'button', class: 'icon-button', 'aria-label': `Edit ${c.name || 'contact'}`, title: 'Edit' }, icon('edit'));
        const remove = h('button', { type: 'button', class: 'icon-button danger', 'aria-label': `Remove ${c.name || 'contact'}`, title: 'Remove' }, icon('trash'));
        edit.addEventListener('click', () => this.edit(i));
        remove.addEventListener('click', () => this.remove(i));
        const initials = String(c.name || '?').split(/\s+/).map((w) => w[0]).join('').slice(0, 2).toUpperCase();
        const lines = [c.email && h('a', { href: `mailto:${c.email}` }, c.email), c.phone && h('span', {}, c.phone)].filter(Boolean);
        return h(
          'li',
          { class: 'contact' },
          h('span', { class: 'avatar', 'aria-hidden': 'true' }, initials),
          h(
            'div',
            { class: 'contact-main' },
            h('span', { class: 'contact-name' }, c.name || 'Unnamed'),
            c.role ? h('span', { class: 'contact-role' }, c.role) : null,
            lines.length ? h('span', { class: 'contact-lines' }, ...lines.flatMap((l, j) => (j ? [' · ', l] : [l]))) : null,
            c.notes ? h('span', { class: 'contact-notes' }, c.notes) : null,
          ),
          edit,
          remove,
        );
      }),
    );
  }

  edit(index) {
    this.editing = index;
    const contact = index >= 0 ? this.contacts[index] : {};
    this.formTitle.textContent = index >= 0 ? `Edit ${contact.name || 'contact'}` : 'New contact';
    const fields = $('.team-fields', this.form);
    fields.replaceChildren(
      ...FIELDS.map((f) => {
        const id = `team-${f.key}`;
        const control =
          f.type === 'textarea'
            ? h('textarea', { id, name: f.key, rows: 2 })
            : h('input', { id, name: f.key, type: f.type, required: f.required, autocomplete: f.autocomplete });
        control.value = typeof contact[f.key] === 'string' ? contact[f.key] : '';
        return h('div', { class: 'field' }, h('label', { for: id }, f.label), h('div', { class: 'field-control' }, control));
      }),
    );
    this.form.hidden = false;
    this.render();
    $('#team-name', this.form).focus();
  }

  closeForm() {
    this.editing = null;
    this.form.hidden = true;
    this.render();
  }

  async saveForm() {
    if (this.editing === null || this.saving) return;
    const data = new FormData(this.form);
    const base = this.editing >= 0 ? this.contacts[this.editing] : {};
    const contact = { ...base, directorySchema: SCHEMA };
    for (const f of FIELDS) contact[f.key] = String(data.get(f.key) ?? '').trim();
    const next = [...this.contacts];
    if (this.editing >= 0) next[this.editing] = contact;
    else next.push(contact);
    if (await this.store(next, this.editing >= 0 ? `Saved ${contact.name}.` : `Added ${contact.name}.`)) this.closeForm();
  }

  async remove(index) {
    const c = this.contacts[index];
    const next = this.contacts.filter((_, i) => i !== index);
    await this.store(next, `Removed ${c?.name || 'the contact'}.`);
  }

  /** Saves the whole list; the answer is the list as the service keeps it. */
  async store(contacts, message) {
    this.saving = true;
    this.setStatus('Saving…');
    try {
      const doc = await api.saveDirectory({ contacts });
      this.contacts = Array.isArray(doc?.contacts) ? doc.contacts : [];
      this.initialized = true;
      this.setStatus(message, 'success');
      this.render();
      return true;
    } catch (err) {
      this.setStatus(err.message, 'error');
      return false;
    } finally {
      this.saving = false;
    }
  }
}
