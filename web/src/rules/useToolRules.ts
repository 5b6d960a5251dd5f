import { useCallback, useEffect, useState } from "react";
import * as api from "../bridge/api";
import type { ArgumentRule } from "../bridge/types";

// The rules of the tool whose policy dialog is open (none when toolId is
// null), read again after every change so the list is what was stored.
export function useToolRules(toolId: string | null) {
  const [rules, setRules] = useState<ArgumentRule[]>([]);
  const refresh = useCallback(async () => {
    if (toolId === null) return;
    const details = await api.GetToolDetails(toolId).catch(() => null);
    setRules(details?.argumentRules ?? []);
  }, [toolId]);
  useEffect(() => {
    setRules([]);
    void refresh();
  }, [refresh]);
  const save = async (index: number, rule: ArgumentRule): Promise<string> => {
    if (toolId === null) return "";
    const failed = await api.SaveArgumentRule(toolId, index, rule).then(
      () => "",
      (err) => `The rule was not saved: ${String(err)}`,
    );
    await refresh();
    return failed;
  };
  const remove = async (index: number): Promise<string> => {
    if (toolId === null) return "";
    const failed = await api.RemoveArgumentRule(toolId, index).then(
      () => "",
      (err) => `The rule was not removed: ${String(err)}`,
    );
    await refresh();
    return failed;
  };
  return { rules, save, remove };
}
