// Small pieces of interface shared by the app: dialogs, toasts, announcements for screen
// readers, and the two helpers that find and make elements. Native <dialog> gives focus
// trapping and Escape for free.

export const $ = (sel) => document.querySelector(sel);

/** A new `tag` element with `props` set and `children` appended. */
export function el(tag, props, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

/** Tells screen readers something important at once (a failed save, a conflict). */
export function announce(text) {
  const live = $('#announcer');
  live.textContent = '';
  requestAnimationFrame(() => (live.textContent = text));
}

/**
 * Shows a toast; with `action` it carries a button (e.g. "Undo"). Returns a function that
 * removes it.
 */
export function toast(text, { action, onAction, kind = 'info', timeout = 8000 } = {}) {
  const box = el('div', { className: `toast ${kind}` }, el('span', { textContent: text }));
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  const close = () => box.remove();
  if (action) {
    const b = el('button', { type: 'button', textContent: action });
    b.addEventListener('click', () => {
      close();
      onAction();
    });
    box.append(b);
  }
  const x = el('button', { type: 'button', className: 'toast-close', textContent: '×' });
  x.setAttribute('aria-label', 'Dismiss');
  x.addEventListener('click', close);
  box.append(x);
  $('#toasts').append(box);
  if (timeout) setTimeout(close, timeout);
  return close;
}

/**
 * Asks for a text. `submit(value)` runs on OK and returns an error message to show (the
 * dialog stays open) or null to close. Resolves true when submitted, false on cancel.
 */
export function promptDialog({ title, label, value = '', okLabel = 'OK', hint = '', submit }) {
  const dlg = $('#dlg-prompt');
  const form = dlg.querySelector('form');
  const input = dlg.querySelector('input');
  const err = dlg.querySelector('.dlg-error');
  const ok = dlg.querySelector('button[value="ok"]');
  dlg.querySelector('h2').textContent = title;
  dlg.querySelector('label span').textContent = label;
  dlg.querySelector('.dlg-hint').textContent = hint;
  ok.textContent = okLabel;
  input.value = value;
  err.textContent = '';
  input.removeAttribute('aria-invalid');
  const cancel = dlg.querySelector('button[value="cancel"]');
  return new Promise((resolve) => {
    let busy = false;
    const onCancel = () => dlg.close('cancel');
    const onSubmit = async (e) => {
      e.preventDefault();
      if (busy) return;
      busy = true;
      ok.disabled = true;
      err.textContent = '';
      let message;
      try {
        message = await submit(input.value);
      } catch (x) {
        message = x?.message || String(x);
      }
      busy = false;
      ok.disabled = false;
      if (message) {
        err.textContent = message;
        input.setAttribute('aria-invalid', 'true');
        input.focus();
        return;
      }
      dlg.close('ok');
    };
    const onClose = () => {
      form.removeEventListener('submit', onSubmit);
      cancel.removeEventListener('click', onCancel);
      dlg.removeEventListener('close', onClose);
      resolve(dlg.returnValue === 'ok');
    };
    form.addEventListener('submit', onSubmit);
    cancel.addEventListener('click', onCancel);
    dlg.addEventListener('close', onClose);
    dlg.returnValue = '';
    dlg.showModal();
    input.focus();
    const dot = value.lastIndexOf('.');
    input.setSelectionRange(0, dot > 0 ? dot : value.length);
  });
}

/** Asks yes or no; resolves true for the OK button. */
export function confirmDialog({ title, message, okLabel = 'OK', danger = false }) {
  const dlg = $('#dlg-confirm');
  dlg.querySelector('h2').textContent = title;
  dlg.querySelector('p').textContent = message;
  const ok = dlg.querySelector('button[value="ok"]');
  ok.textContent = okLabel;
  ok.classList.toggle('danger', danger);
  return new Promise((resolve) => {
    const onClose = () => {
      dlg.removeEventListener('close', onClose);
      resolve(dlg.returnValue === 'ok');
    };
    dlg.addEventListener('close', onClose);
    dlg.returnValue = '';
    dlg.showModal();
    dlg.querySelector('button[value="cancel"]').focus();
  });
}
