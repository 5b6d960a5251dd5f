// The activity log: drained from the backend while shown, kept in the page's
// own database, read back a page at a time.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { GetActivityEvents } from "../bridge/api";
import "../activity/activity.css";
import { sharedActivityLog, type ActivityLog } from "../activity/activity_log";
import { pageButtons } from "../activity/paging";
import { clampPage, pageCount } from "../activity/store";
import { paneBody, paneTitle, rowTime, totalLabel } from "../activity/text";
import { kPageSizes, type ActivityEvent, type StoredEvent } from "../activity/types";

export const kTickMs = 500;

const drain = () => GetActivityEvents() as unknown as Promise<ActivityEvent[]>;

// The selection and the highlight follow records, not row positions: new
// events push rows down on every tick.
interface Selection {
  highlightedId: number | null;
  selected: StoredEvent | null;
}

const kNoSelection: Selection = { highlightedId: null, selected: null };

export function ActivityPage({ log }: { log?: ActivityLog } = {}) {
  const activity = useRef(log ?? sharedActivityLog(drain)).current;
  const [rows, setRows] = useState<StoredEvent[]>([]);
  const [total, setTotal] = useState(0);
  const [size, setSize] = useState<number>(100);
  const [page, setPage] = useState(1);
  const [hovered, setHovered] = useState<number | null>(null);
  const [sel, setSel] = useState<Selection>(kNoSelection);
  const [confirming, setConfirming] = useState(false);
  const view = useRef({ page, size });
  view.current = { page, size };

  const show = useCallback((read: { rows: StoredEvent[]; total: number } | null) => {
    if (!read) return;
    setRows(read.rows);
    setTotal(read.total);
  }, []);

  useEffect(() => {
    let live = true;
    const tick = () => void activity.tick(() => view.current).then((r) => live && show(r));
    tick();
    const timer = setInterval(tick, kTickMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [activity, page, size, show]);

  const clearSelection = useCallback(() => setSel(kNoSelection), []);

  const resetLog = useCallback(async () => {
    setConfirming(false);
    setRows([]);
    setSel(kNoSelection);
    await activity.reset().catch(() => undefined);
    show(await activity.read(view.current).catch(() => null));
  }, [activity, show]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (confirming) {
        if (e.key === "Enter") void resetLog();
        if (e.key === "Escape") setConfirming(false);
        if (e.key === "Enter" || e.key === "Escape") e.preventDefault();
        return;
      }
      if (e.key === "Escape") clearSelection();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [confirming, resetLog, clearSelection]);

  const clickRow = (row: StoredEvent) => {
    if (row.id !== undefined && row.id === sel.highlightedId) setSel(kNoSelection);
    else setSel({ highlightedId: row.id ?? null, selected: row });
  };

  const move = (delta: number) => {
    if (rows.length === 0) return;
    const at = sel.selected ? rows.findIndex((r) => r.id === sel.selected?.id) : -1;
    const next = at < 0 ? 0 : Math.min(Math.max(0, at + delta), rows.length - 1);
    setSel({ highlightedId: rows[next].id ?? null, selected: rows[next] });
  };

  // A click outside the pane and the rows closes the pane and clears the
  // highlight, as Escape does.
  const clickPage = (e: MouseEvent) => {
    const target = e.target as Element;
    if (target.closest(".activity-pane, tr[data-row], .kes-confirm-layer")) return;
    clearSelection();
  };

  const pages = pageCount(total, size);
  const goTo = (p: number) => setPage(clampPage(p, total, size));

  return (
    <div className="activity-page" onClick={clickPage}>
      <div className="activity-table-area">
        <table className="activity-table">
          <colgroup>
            <col style={{ width: 40 }} />
            <col style={{ width: 85 }} />
            <col style={{ width: 90 }} />
            <col />
          </colgroup>
          <thead>
            <tr>
              <th>#</th>
              <th>TIME</th>
              <th>EVENT</th>
              <th>INFO</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row, i) => (
              <tr
                key={row.id ?? `i${i}`}
                data-row={i}
                className={[hovered === i ? "hovered" : "", row.id === sel.highlightedId ? "highlighted" : ""].join(" ")}
                onMouseEnter={() => setHovered(i)}
                onMouseLeave={() => setHovered((h) => (h === i ? null : h))}
                onClick={() => clickRow(row)}
              >
                <td>{row.num ?? "-"}</td>
                <td>{rowTime(row.time)}</td>
                <td>{row.event}</td>
                <td>
                  <span className="activity-info">{row.data}</span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {rows.length === 0 && (
          <div className="activity-empty">No activity events found. Events will appear here as they are logged.</div>
        )}
      </div>
      <div className="activity-bar">
        <label>
          {"Show: "}
          <select
            value={size}
            onChange={(e) => {
              setSize(Number(e.target.value));
              setPage(1);
            }}
          >
            {kPageSizes.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <span className="activity-total">{totalLabel(total)}</span>
        <button disabled={page <= 1} onClick={() => goTo(page - 1)}>
          {"<"}
        </button>
        {pageButtons(page, pages).map((p, i) =>
          p === "gap" ? (
            <span key={`gap${i}`}>…</span>
          ) : (
            <button key={p} className={p === page ? "current" : ""} onClick={() => goTo(p)}>
              {p}
            </button>
          ),
        )}
        <button disabled={page >= pages} onClick={() => goTo(page + 1)}>
          {">"}
        </button>
        <button className="activity-reset" onClick={() => setConfirming(true)}>
          Reset
        </button>
      </div>
      {sel.selected && (
        <aside className="activity-pane">
          <div className="activity-pane-head">
            <span>{paneTitle(sel.selected.num)}</span>
            <button title="Previous" onClick={() => move(-1)}>
              ↑
            </button>
            <button title="Next" onClick={() => move(1)}>
              ↓
            </button>
            <span className="spacer" />
            <button onClick={() => setSel((s) => ({ ...s, selected: null }))}>Close</button>
          </div>
          <pre className="activity-pane-body">{paneBody(sel.selected.time, sel.selected.data)}</pre>
        </aside>
      )}
      {confirming && (
        <div className="kes-confirm-layer">
          <div className="kes-confirm" role="dialog">
            <div>Are you sure you want to delete all logs?</div>
            <button className="danger" onClick={() => void resetLog()}>
              Yes
            </button>
            <button onClick={() => setConfirming(false)}>No</button>
          </div>
        </div>
      )}
    </div>
  );
}
