// The dashboard's script. For now it asks for the dashboard state once and shows what came back.
(() => {
  const ipc = window.__ZELMO_INTERNALS__;
  const status = document.getElementById("status");
  const handlers = window.webkit && window.webkit.messageHandlers;
  const report = (text) => {
    if (handlers && handlers.vq_internal) handlers.vq_internal.postMessage("answer\n" + text);
  };
  if (!ipc) {
    status.textContent = "The page IPC is not available.";
    return;
  }
  ipc.invoke("dashboard_get_state").then(
    (answer) => {
      status.textContent = "Ready.";
      report("dashboard_get_state " + JSON.stringify(answer));
    },
    (error) => {
      status.textContent = "The state could not be read.";
      report("dashboard_get_state rejected " + JSON.stringify(error));
    });
})();
