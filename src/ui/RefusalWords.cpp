/*
 * Turns the codes of a refused disk operation, a stopped upload and a merge into Chinese sentences
 * for the window. The switches have no default, so a compiler that checks enum switches can point
 * out a new code that lacks words.
 */
#include "ui/RefusalWords.h"

std::string RefusalWords::Of(DiskRefusal refusal) {
  switch (refusal) {
    case DiskRefusal::kFileExists:
      return "目标文件已经存在，不能重复添加";
    case DiskRefusal::kFolderExists:
      return "目标文件夹已经存在，不能重复添加";
    case DiskRefusal::kUploading:
      return "文件正在上传，不能改名";
    case DiskRefusal::kBadName:
      return "名称中不能含有 \\ | 或换行符，长度不能超过 1024 字节";
    case DiskRefusal::kTooDeep:
      return "网盘上的文件夹最多 256 层";
    case DiskRefusal::kNotFound:
      return "网盘上没有这一项";
    // kNone shares the catalog's sentence, so a caller has to test for it first, as the upload
    // overload does.
    case DiskRefusal::kCatalog:
    case DiskRefusal::kNone:
      break;
  }
  return "无法写入设置数据库（原因见日志）";
}

std::string RefusalWords::Of(const UploadProblem& problem) {
  // With kNone the reason stands in detail; with a refusal, detail is not shown.
  if (problem.refusal == DiskRefusal::kNone) return problem.local + "：" + problem.detail;
  return problem.local + "：" + Of(problem.refusal);
}

std::string RefusalWords::Of(MergeNote note, const std::string& detail) {
  switch (note) {
    case MergeNote::kKeptAgainstDelete:
      return "已在其他电脑上删除，因本机的改动而保留";
    case MergeNote::kKeptAgainstLocalDelete:
      return "已在本机删除，因其他电脑的改动而保留";
    case MergeNote::kFolderKept:
      return "文件夹已在其他电脑上删除，因其中有新内容而保留";
    // The one note that uses detail.
    case MergeNote::kConflictRenamed:
      return "与其他电脑上的同名项冲突，已改名为 " + detail;
    case MergeNote::kFoldersJoined:
      return "与其他电脑新建的同名文件夹合并";
    case MergeNote::kSameBytes:
      return "两台电脑上传了同一文件，只保留一份";
    case MergeNote::kBothMoved:
      return "两台电脑都移动或改名了此项，只保留其中一处";
    case MergeNote::kLostToTrash:
      return "已在其他电脑上删除并清出回收站，本机的改动未能保留";
    case MergeNote::kPartsGone:
      return "文件块已不在邮箱中，不再列出";
    case MergeNote::kNone:
      break;
  }
  return "";
}
