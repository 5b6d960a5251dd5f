import { useEffect, useState } from "react";
import { GetAllToolConnections, GetIsToolConnected, on } from "../bridge/api";
import type { KestruneConfig } from "../bridge/types";

function allToolIds(config: KestruneConfig | null): string[] {
  const ids: string[] = [];
  for (const app of config?.apps ?? []) {
    for (const file of app.configFiles ?? []) for (const tool of file.tools ?? []) if (tool.toolId) ids.push(tool.toolId);
  }
  return ids;
}

// The connection map: refreshed whole after every reload and when the
// window comes back into view, then kept current by the backend's events
// (no polling).
export function useConnections(config: KestruneConfig | null) {
  const [connections, setConnections] = useState<Record<string, boolean>>({});

  const refresh = async () => {
    try {
      setConnections(await GetAllToolConnections());
    } catch (err) {
      console.error("Error fetching tool connections:", err);
      for (const id of allToolIds(config)) {
        GetIsToolConnected(id).then(
          (c) => setConnections((m) => ({ ...m, [id]: c })),
          () => {},
        );
      }
    }
  };

  useEffect(() => {
    void refresh();
    const onVisible = () => {
      if (document.visibilityState === "visible") void refresh();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, [config]);

  useEffect(
    () =>
      on("tool_connection_changed", (e) =>
        setConnections((m) => ({ ...m, [e.toolId]: e.isConnected })),
      ),
    [],
  );
  return connections;
}
