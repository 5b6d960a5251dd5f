import { useRef, useState } from "react";
import { AddApp, OpenFileDialog, RenameApp, SetAppHidden } from "../bridge/api";
import type { AppEntry } from "../bridge/types";
import { CloseMark, Dialog, useDelayedFocus } from "../ui/Dialog";
import { cleanAppName, removedMessage } from "./rules";

interface AddAppProps {
  loading: boolean;
  setLoading: (v: boolean) => void;
  onClose: () => void;
  onAdded: () => void;
}

export function AddAppDialog({ loading, setLoading, onClose, onAdded }: AddAppProps) {
  const [name, setName] = useState("");
  const [nameMessage, setNameMessage] = useState("");
  const [path, setPath] = useState("");
  const [pathError, setPathError] = useState("");
  const nameRef = useRef<HTMLInputElement>(null);
  useDelayedFocus(nameRef);

  const canAdd = name.trim() !== "" && path !== "" && !pathError && !loading;
  const onName = (value: string) => {
    const cleaned = cleanAppName(value);
    setName(cleaned.value);
    setNameMessage(removedMessage(cleaned.removed));
  };
  const select = async () => {
    try {
      const chosen = await OpenFileDialog("Select Config File", "*.json");
      if (chosen) {
        setPath(chosen);
        setPathError("");
      }
    } catch (err) {
      setPathError(`The file chooser could not be opened: ${String(err)}`);
    }
  };
  const add = async () => {
    const cleaned = cleanAppName(name).value.trim();
    if (!cleaned || !path) return;
    setLoading(true);
    try {
      await AddApp(cleaned, path);
      onClose();
      onAdded();
    } catch (err) {
      const text = String(err);
      console.error("Error adding app:", text);
      setPathError(text.includes("already exists") ? "This config file already appears in the system." : text);
    } finally {
      setLoading(false);
    }
  };
  return (
    <Dialog label="Add New App" width={500} onEscape={onClose}>
      <div className="dialog-head">
        <h2>Add New App</h2>
        <CloseMark onClick={onClose} />
      </div>
      <label className="field-label">
        App Name
        <input
          ref={nameRef}
          className={`field ${nameMessage ? "field-bad" : ""}`}
          value={name}
          onChange={(e) => onName(e.target.value)}
          onBlur={() => setNameMessage("")}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && canAdd) {
              e.preventDefault();
              void add();
            }
          }}
        />
      </label>
      {nameMessage && <div className="field-message">{nameMessage}</div>}
      <div className="select-line">
        Select the application's MCP config file:{" "}
        <button type="button" className="button-green" onClick={select}>
          {path ? "Change" : "Select"}
        </button>
      </div>
      {path && <div className="chosen-path">{path}</div>}
      {pathError && <div className="field-message">{pathError}</div>}
      <div className="dialog-buttons">
        <button type="button" className="button-grey" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button-green" disabled={!canAdd} onClick={add}>
          {loading ? "Adding..." : "Add App"}
        </button>
      </div>
    </Dialog>
  );
}

interface AppDialogProps {
  app: AppEntry;
  onClose: () => void;
  onDone: () => void;
  // The operation's own text when it failed after the dialog closed.
  onFailed?: (text: string) => void;
}

export function EditAppNameDialog({ app, onClose, onDone }: AppDialogProps) {
  const [text, setText] = useState(app.displayName ?? "");
  const [error, setError] = useState("");
  const fieldRef = useRef<HTMLInputElement>(null);
  useDelayedFocus(fieldRef);
  const save = async () => {
    const trimmed = text.trim();
    if (!trimmed) {
      setError("Display name cannot be empty.");
      return;
    }
    try {
      await RenameApp(app.name, trimmed);
    } catch (err) {
      setError(`Failed to update app name: ${String(err)}`);
      return;
    }
    onClose();
    setTimeout(onDone, 100);
  };
  return (
    <Dialog label="Edit App Name" width={400} onEscape={onClose}>
      <div className="dialog-head">
        <h2>Edit App Name</h2>
      </div>
      <input
        ref={fieldRef}
        aria-label="Display name"
        className="field"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setError("");
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void save();
          }
        }}
      />
      {error && <div className="error-text">{error}</div>}
      <div className="dialog-buttons">
        <button type="button" className="button-grey" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button-green" onClick={save}>
          Save
        </button>
      </div>
    </Dialog>
  );
}

export function HideAppDialog({ app, onClose, onDone, onFailed }: AppDialogProps) {
  const hide = () => {
    onClose();
    SetAppHidden(app.name, true)
      .catch((err) => onFailed?.(`Not hidden: ${String(err)}`))
      .finally(() => setTimeout(onDone, 100));
  };
  return (
    <Dialog label="Hide App" width={400} onEscape={onClose} onEnter={hide}>
      <div className="dialog-head">
        <h2>Hide App</h2>
      </div>
      <p>
        Are you sure you want to hide <b>{app.name}</b>?
      </p>
      <p>To see it again, toggle the "Show Hidden Apps" checkbox below.</p>
      <div className="dialog-buttons">
        <button type="button" className="button-grey" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button-red" onClick={hide}>
          Hide
        </button>
      </div>
    </Dialog>
  );
}
