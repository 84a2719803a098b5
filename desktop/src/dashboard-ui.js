// The dashboard's script. For now it asks for the dashboard state once and shows what came back.
(() => {
  const ipc = window.__vq_ipc;
  const status = document.getElementById("status");
  if (!ipc) {
    status.textContent = "The page IPC is not available.";
    return;
  }
  ipc.invoke("dashboard_get_state").then(
    (answer) => {
      status.textContent = "Ready.";
      ipc.report("answer", "dashboard_get_state " + JSON.stringify(answer));
    },
    (error) => {
      status.textContent = "The state could not be read.";
      ipc.report("answer", "dashboard_get_state rejected " + JSON.stringify(error));
    });
})();
