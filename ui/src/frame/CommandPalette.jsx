// The command palette (Ctrl+K): a filter field over the frame's commands, driven by the arrow keys,
// Enter and Escape, or by the pointer.
import { useId, useRef, useState } from 'react';
import { filterCommands } from './paletteCommands.js';
import { useDialogFocus } from './useDialogFocus.js';

export function CommandPalette({ commands, onClose }) {
  const [text, setText] = useState('');
  const [active, setActive] = useState(0);
  const dialog = useRef(null);
  const input = useRef(null);
  const listId = useId();
  useDialogFocus(dialog, input);

  const shown = filterCommands(commands, text);
  const current = Math.min(active, Math.max(shown.length - 1, 0));

  const run = (command) => {
    if (!command || command.disabled) return;
    onClose();
    command.run();
  };

  const onKeyDown = (event) => {
    if (event.key === 'ArrowDown') setActive(Math.min(current + 1, shown.length - 1));
    else if (event.key === 'ArrowUp') setActive(Math.max(current - 1, 0));
    else if (event.key === 'Enter') run(shown[current]);
    else if (event.key === 'Escape') onClose();
    else return;
    event.preventDefault();
    event.stopPropagation();
  };

  const optionId = (command) => `${listId}-${command.id}`;
  return (
    <div className="palette-scrim" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div ref={dialog} className="palette" role="dialog" aria-modal="true" aria-label="Commands" onKeyDown={onKeyDown}>
        <input
          ref={input}
          id="command-palette-input"
          aria-label="Filter commands"
          placeholder="Kestrel, jump, send proof…"
          autoComplete="off"
          role="combobox"
          aria-expanded="true"
          aria-controls={listId}
          aria-activedescendant={shown.length ? optionId(shown[current]) : undefined}
          value={text}
          onChange={(event) => {
            setText(event.target.value);
            setActive(0);
          }}
        />
        {shown.length ? (
          <ul id={listId} className="palette-list" role="listbox" aria-label="Commands">
            {shown.map((command, index) => (
              <li
                key={command.id}
                id={optionId(command)}
                role="option"
                aria-selected={index === current}
                aria-disabled={command.disabled ? 'true' : undefined}
                className="palette-entry"
                onMouseEnter={() => setActive(index)}
                onClick={() => run(command)}
              >
                <span className="palette-label">{command.label}</span>
                {command.hint ? <span className="palette-hint">{command.hint}</span> : null}
              </li>
            ))}
          </ul>
        ) : (
          <p className="palette-empty" role="status">No matching commands.</p>
        )}
      </div>
    </div>
  );
}
