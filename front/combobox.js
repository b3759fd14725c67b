// A station input with a list of suggestions, following the ARIA combobox pattern: the focus
// stays in the input, arrows move the active option, Enter picks it (or, with none active, the
// first, and submits the form), Escape closes the list.
import { loadStations, suggest } from './stations.js';

export function attachCombobox(input, list) {
  let options = []; // the list items, in the order of matches
  let matches = [];
  let active = -1;

  const close = () => {
    list.hidden = true;
    list.replaceChildren();
    options = [];
    matches = [];
    active = -1;
    input.setAttribute('aria-expanded', 'false');
    input.removeAttribute('aria-activedescendant');
  };

  const highlight = (index) => {
    active = index;
    options.forEach((li, at) => li.setAttribute('aria-selected', String(at === index)));
    if (index >= 0) {
      input.setAttribute('aria-activedescendant', options[index].id);
      options[index].scrollIntoView({ block: 'nearest' });
    } else {
      input.removeAttribute('aria-activedescendant');
    }
  };

  const choose = (station) => {
    input.value = station.name;
    input.dataset.code = station.code;
    close();
  };

  const open = (found) => {
    if (!found.length || document.activeElement !== input) return close();
    matches = found;
    options = found.map((station, at) => {
      const li = document.createElement('li');
      li.id = `${list.id}-${at}`;
      li.setAttribute('role', 'option');
      li.setAttribute('aria-selected', 'false');
      const name = document.createElement('span');
      name.textContent = station.name;
      const code = document.createElement('span');
      code.className = 'code';
      code.textContent = station.code;
      li.append(name, code);
      // pointerdown rather than click: a click would first blur the input and close the list.
      li.addEventListener('pointerdown', (event) => {
        event.preventDefault();
        choose(station);
      });
      return li;
    });
    list.replaceChildren(...options);
    list.hidden = false;
    input.setAttribute('aria-expanded', 'true');
    highlight(-1);
  };

  const update = () => {
    delete input.dataset.code;
    loadStations().then(() => open(suggest(input.value)));
  };

  input.addEventListener('focus', () => loadStations());
  input.addEventListener('input', update);
  input.addEventListener('blur', close);
  input.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (list.hidden) {
        update();
        return;
      }
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      const count = options.length;
      highlight(active < 0 ? (step > 0 ? 0 : count - 1) : (active + step + count) % count);
    } else if (event.key === 'Enter' && !list.hidden && matches.length) {
      // Enter takes what the list shows: the highlighted station, or else the first, which then
      // goes with the form as Enter in a field always does. A highlighted one is only picked.
      if (active >= 0) event.preventDefault();
      choose(matches[Math.max(active, 0)]);
    } else if (event.key === 'Escape' && !list.hidden) {
      event.preventDefault();
      close();
    }
  });

  return { close, offer: open };
}
