// The resources a stand-in server announces when its caller names none: the
// built-in kinds the plug-in meets in backups, a group served under two
// versions, and custom resources of the platform that the block list names.
#include <algorithm>
#include <cctype>

#include "test/tools/fake_apiserver/discovery.h"

namespace calvane::testing {
namespace {

using Strings = std::vector<std::string>;

// Every top-level resource gets these verbs unless the caller overwrites them, as namespaces and
// services do to drop deletecollection.
const Strings kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};
// The status and scale subresources accept only these three verbs.
const Strings kStatusVerbs = {"get", "patch", "update"};

// Builds a top-level resource. Group and version are left unset; only subresources set them.
DiscoveredResource resource(std::string plural, std::string singular, std::string kind, bool namespaced,
                            Strings shortNames = {}, Strings categories = {}) {
  DiscoveredResource r;
  r.name = std::move(plural);
  r.singular = std::move(singular);
  r.namespaced = namespaced;
  r.kind = std::move(kind);
  r.verbs = kAllVerbs;
  r.shortNames = std::move(shortNames);
  r.categories = std::move(categories);
  return r;
}

// The name joins the parent's name and the subresource's, as in "pods/log". Namespaced scope is
// copied from the parent, and no singular, short names or categories are set. group and version
// are passed only for subresources whose kind belongs to another API group, such as eviction,
// token and scale.
DiscoveredResource sub(const DiscoveredResource& parent, std::string_view name, std::string kind, Strings verbs,
                       std::string group = "", std::string version = "") {
  DiscoveredResource r;
  r.name = fmt::format("{}/{}", parent.name, name);
  r.namespaced = parent.namespaced;
  r.kind = std::move(kind);
  r.group = std::move(group);
  r.version = std::move(version);
  r.verbs = std::move(verbs);
  return r;
}

ServedVersion served(std::string group, std::string version) {
  ServedVersion v;
  v.group = std::move(group);
  v.version = std::move(version);
  return v;
}

// A status subresource reports the parent's own kind.
DiscoveredResource status(const DiscoveredResource& parent) { return sub(parent, "status", parent.kind, kStatusVerbs); }

// Every scale subresource serves the Scale kind of autoscaling/v1, whatever its parent.
DiscoveredResource scale(const DiscoveredResource& parent) {
  return sub(parent, "scale", "Scale", kStatusVerbs, "autoscaling", "v1");
}

// The core group is the empty group name. Pods and services carry the "all" category, and
// namespaces and persistentvolumes are cluster-scoped.
ServedVersion coreV1() {
  ServedVersion v = served("", "v1");
  auto& r = v.resources;
  r.push_back(resource("configmaps", "configmap", "ConfigMap", true, {"cm"}));
  DiscoveredResource namespaces = resource("namespaces", "namespace", "Namespace", false, {"ns"});
  namespaces.verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  r.push_back(namespaces);
  r.push_back(sub(namespaces, "finalize", "Namespace", {"update"}));
  r.push_back(status(namespaces));
  DiscoveredResource pvcs =
      resource("persistentvolumeclaims", "persistentvolumeclaim", "PersistentVolumeClaim", true, {"pvc"});
  r.push_back(pvcs);
  r.push_back(status(pvcs));
  DiscoveredResource pvs = resource("persistentvolumes", "persistentvolume", "PersistentVolume", false, {"pv"});
  r.push_back(pvs);
  r.push_back(status(pvs));
  DiscoveredResource pods = resource("pods", "pod", "Pod", true, {"po"}, {"all"});
  r.push_back(pods);
  r.push_back(sub(pods, "attach", "PodAttachOptions", {"create", "get"}));
  r.push_back(sub(pods, "binding", "Binding", {"create"}));
  r.push_back(sub(pods, "eviction", "Eviction", {"create"}, "policy", "v1beta1"));
  r.push_back(sub(pods, "exec", "PodExecOptions", {"create", "get"}));
  r.push_back(sub(pods, "log", "Pod", {"get"}));
  r.push_back(sub(pods, "portforward", "PodPortForwardOptions", {"create", "get"}));
  r.push_back(sub(pods, "proxy", "PodProxyOptions", {"create", "delete", "get", "patch", "update"}));
  r.push_back(status(pods));
  r.push_back(resource("secrets", "secret", "Secret", true));
  DiscoveredResource accounts = resource("serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"});
  r.push_back(accounts);
  r.push_back(sub(accounts, "token", "TokenRequest", {"create"}, "authentication.k8s.io", "v1"));
  DiscoveredResource services = resource("services", "service", "Service", true, {"svc"}, {"all"});
  services.verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  r.push_back(services);
  r.push_back(sub(services, "proxy", "ServiceProxyOptions", {"create", "delete", "get", "patch", "update"}));
  r.push_back(status(services));
  return v;
}

ServedVersion appsV1() {
  ServedVersion v = served("apps", "v1");
  auto& r = v.resources;
  r.push_back(resource("controllerrevisions", "controllerrevision", "ControllerRevision", true));
  // Each workload is copied out of the initializer list and pushed before its subresources, in the
  // order parent, scale, status. DaemonSets get no scale subresource.
  for (DiscoveredResource workload : {resource("daemonsets", "daemonset", "DaemonSet", true, {"ds"}, {"all"}),
                                      resource("deployments", "deployment", "Deployment", true, {"deploy"}, {"all"}),
                                      resource("replicasets", "replicaset", "ReplicaSet", true, {"rs"}, {"all"}),
                                      resource("statefulsets", "statefulset", "StatefulSet", true, {"sts"}, {"all"})}) {
    r.push_back(workload);
    if (workload.kind != "DaemonSet") r.push_back(scale(workload));
    r.push_back(status(workload));
  }
  return v;
}

ServedVersion batchV1() {
  ServedVersion v = served("batch", "v1");
  // Both batch kinds get a status subresource but no scale subresource.
  for (DiscoveredResource workload : {resource("cronjobs", "cronjob", "CronJob", true, {"cj"}, {"all"}),
                                      resource("jobs", "job", "Job", true, {}, {"all"})}) {
    v.resources.push_back(workload);
    v.resources.push_back(status(workload));
  }
  return v;
}

// CRDs are cluster-scoped and have the short names "crd" and "crds".
ServedVersion apiextensionsV1() {
  ServedVersion v = served("apiextensions.k8s.io", "v1");
  DiscoveredResource crds = resource("customresourcedefinitions", "customresourcedefinition",
                                     "CustomResourceDefinition", false, {"crd", "crds"});
  v.resources.push_back(crds);
  v.resources.push_back(status(crds));
  return v;
}

// A custom resource with a status subresource, as CRDs are usually served.
void addCustom(ServedVersion& v, DiscoveredResource r) {
  v.resources.push_back(r);
  v.resources.push_back(status(r));
}

}  // namespace

// The built-in groups come first in the catalog, in the order core, apps, batch, apiextensions,
// followed by the custom groups in the order they are pushed.
ApiCatalog BuiltInCatalog() {
  ApiCatalog catalog = {coreV1(), appsV1(), batchV1(), apiextensionsV1()};

  // Served under two versions; v1 comes first and so is preferred. Gadgets
  // exist only in the older version.
  ServedVersion widgetsV1 = served("example.tembro.io", "v1");
  addCustom(widgetsV1, resource("widgets", "widget", "Widget", true, {"wd"}));
  ServedVersion widgetsV1alpha1 = served("example.tembro.io", "v1alpha1");
  addCustom(widgetsV1alpha1, resource("widgets", "widget", "Widget", true, {"wd"}));
  addCustom(widgetsV1alpha1, resource("gadgets", "gadget", "Gadget", true));
  catalog.push_back(std::move(widgetsV1));
  catalog.push_back(std::move(widgetsV1alpha1));

  // virtualmachineclasses is the only cluster-scoped kind in this group.
  ServedVersion vms = served("vmservice.tembro.io", "v1alpha1");
  addCustom(vms, resource("virtualmachines", "virtualmachine", "VirtualMachine", true, {"vm"}));
  addCustom(vms, resource("virtualmachineclasses", "virtualmachineclass", "VirtualMachineClass", false, {"vmclass"}));
  addCustom(vms, resource("virtualmachineimages", "virtualmachineimage", "VirtualMachineImage", true, {"vmi"}));
  catalog.push_back(std::move(vms));

  ServedVersion network = served("vnet.tembro.io", "v1alpha1");
  addCustom(network, resource("networkinterfaces", "networkinterface", "NetworkInterface", true));
  addCustom(network, resource("virtualnetworks", "virtualnetwork", "VirtualNetwork", true, {"vnet"}));
  catalog.push_back(std::move(network));

  // This group serves the "images" resource, which the sample Image item's crdName refers to.
  ServedVersion images = served("imagecontroller.tembro.io", "v1alpha1");
  addCustom(images, resource("contentlibraries", "contentlibrary", "ContentLibrary", true, {"clib"}));
  addCustom(images, resource("images", "image", "Image", true));
  catalog.push_back(std::move(images));
  return catalog;
}

// Groups the given resources by group and version in the order each pair is first seen. For
// SampleResources this gives six entries, starting with the core v1 group. Each resource gets all
// verbs and no short names, categories or subresources.
ApiCatalog CatalogOf(const std::vector<FakeResource>& resources) {
  ApiCatalog catalog;
  for (const FakeResource& r : resources) {
    auto it = std::find_if(catalog.begin(), catalog.end(),
                           [&](const ServedVersion& v) { return v.group == r.group && v.version == r.version; });
    if (it == catalog.end()) {
      catalog.push_back(served(r.group, r.version));
      // The iterator is taken again after push_back, because push_back may reallocate the vector
      // and make the old iterator invalid; end() - 1 is the entry just added.
      it = catalog.end() - 1;
    }
    // The singular is the kind in lower case, so "PersistentVolumeClaim" becomes
    // "persistentvolumeclaim". The cast to unsigned char keeps std::tolower defined for every
    // byte.
    std::string singular = r.kind;
    std::transform(singular.begin(), singular.end(), singular.begin(), [](unsigned char c) { return std::tolower(c); });
    it->resources.push_back(resource(r.plural, std::move(singular), r.kind, r.namespaced));
  }
  return catalog;
}

}  // namespace calvane::testing
