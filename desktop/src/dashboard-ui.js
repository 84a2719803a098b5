// The dashboard's script. For now it subscribes to the state notifications and, on each, reads the dashboard
// state and shows whether it came back.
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
  const read = () => ipc.invoke("dashboard_get_state").then(
    (answer) => {
      status.textContent = answer === "null" ? "Waiting for the app." : "Ready.";
      report("dashboard_get_state " + JSON.stringify(answer));
    },
    (error) => {
      status.textContent = "The state could not be read.";
      report("dashboard_get_state rejected " + JSON.stringify(error));
    });
  const channel = ipc.transformCallback((body) => {
    if (body && body.message && body.message.kind === "state") read();
  });
  ipc.invoke("dashboard_subscribe", {channel: "__CHANNEL__:" + channel}).catch(
    (error) => report("dashboard_subscribe rejected " + JSON.stringify(error)));
})();
