// The help pages' words. Every text of a help page lives here, in both
// languages; the lookups and the localisation only choose among them.
#include "strings/help/tables.hpp"

// Hosts the help names are settings of the build.
#ifndef QUORVEL_FEEDBACK_HOST
#define QUORVEL_FEEDBACK_HOST "quorvel.app"
#endif
#ifndef QUORVEL_SITE_HOST
#define QUORVEL_SITE_HOST "quorvel.app"
#endif
#ifndef QUORVEL_ANTHROPIC_HOST
// Used in this file only as wording, in the endpoint text of setup, so changing it here changes
// what that help says. It too must be a quoted literal. The neighbouring literals carry the blanks
// around the host: the one after it begins with a space in both languages, and a value with blanks
// of its own would show them twice.
#define QUORVEL_ANTHROPIC_HOST "api.anthropic.com"
#endif

namespace quorvel::strings::help {

namespace {

// Path, argument id, Chinese, English; in the order the localisation applies
// them. Read only here, when the program is compiled: the program holds the
// packed form below.
constexpr std::array<Text, text_count> TEXT_ROWS{{
    {"", "",
     "随手开始录音，会后得到准确的逐字稿和纪要，所有内容都留在你自己的电脑上",
     "Record a meeting and get an accurate transcript and minutes, all kept on your own computer"},
    {"", "json",
     "只输出一个 JSON 对象，不输出给人读的句子",
     "Print one JSON object instead of sentences"},
    {"", "quiet",
     "长命令运行时不显示进度",
     "Don't report progress while a long command runs"},
    {"", "library",
     "这次使用哪个会议库，给一个文件夹路径。默认 setup --library 设定的那个",
     "The meeting library to work in, as a folder path. Default: the one set with setup --library"},

    {"start", "",
     "开始录制一场会议",
     "Start recording a meeting"},
    {"start", "title",
     "这场会议的名称。默认按开始时间命名",
     "A name for this meeting. Default: the time it started"},
    {"start", "source",
     "声音从哪来：`mic` 是麦克风；`system` 是这台电脑的全部声音，不区分是哪个应用发出的，只有 Quorvel 自己的声音不录；`both` 是麦克风和这台电脑的全部声音。默认 `both`。只录 `system` 时麦克风是关着的，会中可以用 quorvel mic on 打开。有一路没有录音权限时，只录有权限的那一路，并说明要在声音服务或桌面的声音设置里检查什么；会议中途打开后，那一路自动接上。要录的都没有权限时，不开始录音。已经有的录音用 quorvel transcribe 转写",
     "Where the sound comes from: `mic` for the microphone; `system` for all audio on this computer, from any app except Quorvel itself; `both` for the microphone and all audio on this computer. Default: `both`. With `system` alone the microphone is off, and quorvel mic on turns it on during the meeting. If Quorvel isn't allowed to record one of them, it records the other and says what to check in the sound server's or the desktop's sound settings; if it's turned on during the meeting, it's recorded from then on. If none of what you asked for is allowed, recording doesn't start. To transcribe a recording you already have, use quorvel transcribe"},
    {"start", "until",
     "到这个时间自动停止，必须是将来的时间。写成 +90m、+2h、+30s，或者完整的日期和时间 YYYY-MM-DD HH:MM。默认一直录到你停止",
     "Stop by itself at this time, which has to be in the future. Write it as +90m, +2h, +30s, or a full date and time as YYYY-MM-DD HH:MM. Default: record until you stop it"},
    {"start", "participants",
     "房间里有几个人，1 到 50 之间。会后校对说话人时当作上限：说话人已有这么多位，就不再多出一位，只会让人数变少；校对完仍与这个数不同，保存时会说明。用 `--source both` 录制的会议不使用它。默认自动判断",
     "How many people are in the room, from 1 to 50. A ceiling when the speakers are checked afterwards: once there are this many, no further speaker is added, so it can only lower the number; if the result still differs you are told when the meeting is saved. A meeting recorded with `--source both` doesn't use it. Default: work it out from the audio"},
    {"start", "stats",
     "把这场会的字幕延迟、处理速度、CPU、内存记进它的会议文件夹",
     "Record this meeting's caption lag, processing speed, CPU, and memory in its meeting folder"},
    {"start", "follow",
     "开始录音后留在这里显示这场会议：每识别出一句显示一行，写成 [时间] 名字  文字；到了生成小结的时间插入一段小结。已经显示的句子会后有修改时不再改动，会议结束时说明一句；最后显示会议是怎么结束的，然后退出。按 Ctrl-C 只停止显示，录音不受影响。加 --json 时每行输出一条显示指令（一个 JSON 对象），从这场会议的第一条开始，有新的接着输出。默认开始录音后就返回",
     "Stay here once recording starts and show the meeting: a line for each sentence as it is transcribed, as [time] name  text, and a block for each summary when it is written. Lines already shown aren't changed when they are revised later; one sentence at the end says so. Last, say how the meeting ended, then return. Ctrl-C stops the showing only; the recording carries on. With --json, print one display instruction (a JSON object) a line, from the meeting's first, and each new one as it comes. Default: return once recording has started"},
    {"start", "summaries",
     "只显示小结，不显示句子。只能与 --follow 一起用。默认句子和小结都显示",
     "Show the summaries only, not the sentences. Only with --follow. Default: both"},

    {"stop", "",
     "停止正在录制的会议并保存",
     "Stop the meeting that is recording and save what it heard"},
    {"stop", "session",
     "停止哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场。默认正在录制的那场",
     "Which meeting to stop: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs. Default: the one that is recording"},
    {"stop", "wait",
     "等到这场会议保存完成再退出。默认发出停止请求后就退出",
     "Wait here until the meeting is saved. Default: return as soon as the stop has been sent"},
    {"stop", "discard",
     "只用于正在转写的录音文件：立即停止，不保存、不生成小结和纪要，把这场会议移到回收站；原来的录音文件不动。录制的会议不能放弃，已经转写完的用 quorvel delete 删除",
     "For a recording being transcribed only: stop at once, save nothing and write no summary or minutes, and move the meeting to the Trash; the original recording is left alone. A recorded meeting can't be discarded, and one already transcribed is deleted with quorvel delete"},

    {"status", "",
     "查看一场会议的状态，或上一场是怎么结束的",
     "Say what a meeting is doing, or how the last one ended"},
    {"status", "session",
     "查看哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场。默认正在录制的那场，没有就是最近建立的一场",
     "Which meeting to report on: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs. Default: the one that is recording, or else the most recent one"},
    {"status", "all",
     "列出会议库里的所有会议，按会议时间，从新到旧",
     "List every meeting in the library by meeting time, newest first"},
    {"status", "follow",
     "留在这里显示这场会议：正在录制的先显示已有的，再接着显示新的；已经结束的显示全部内容。每识别出一句显示一行，写成 [时间] 名字  文字；到了生成小结的时间插入一段小结。已经显示的句子会后有修改时不再改动，会议结束时说明一句；最后显示会议是怎么结束的，然后退出。按 Ctrl-C 只停止显示，录音不受影响。加 --json 时每行输出一条显示指令（一个 JSON 对象），从这场会议的第一条开始，有新的接着输出。不能与 --all 一起用。默认只说一次现在的状态",
     "Stay here and show the meeting: for one being recorded, what it has so far and then each new part as it comes; for one that has ended, all of it. A line for each sentence as it is transcribed, as [time] name  text, and a block for each summary when it is written. Lines already shown aren't changed when they are revised later; one sentence at the end says so. Last, say how the meeting ended, then return. Ctrl-C stops the showing only; the recording carries on. With --json, print one display instruction (a JSON object) a line, from the meeting's first, and each new one as it comes. Not with --all. Default: report once"},
    {"status", "summaries",
     "只显示小结，不显示句子。只能与 --follow 一起用。默认句子和小结都显示",
     "Show the summaries only, not the sentences. Only with --follow. Default: both"},

    {"mic", "",
     "在正在录制的会议里关闭或打开 Quorvel 的麦克风。关闭时 Quorvel 不再使用麦克风、不录你这边的声音；会议软件仍正常使用麦克风，对方仍然听得到你。关着的那几段不算录音缺失。会议暂停时也能开关，只决定继续录制时录不录麦克风",
     "Turn Quorvel's microphone off or on in the meeting that is recording. Off, Quorvel stops using the microphone and records nothing on your side; your meeting app goes on using the microphone and the other side still hears you. The stretches it is off aren't missing from the recording. While the meeting is paused, it only decides whether the microphone is recorded when recording resumes"},
    {"mic", "switch",
     "off 关闭，on 打开；打开时麦克风要能录（声音服务器应答、有这个设备）。已经是那个状态时会说明",
     "off or on; on needs the microphone to be allowed (the sound server answers and has the device). If it's already off or on, it says so"},
    {"mic", "session",
     "哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场。默认正在录制的那场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs. Default: the one that is recording"},

    {"pause", "",
     "暂停正在录制的会议。暂停期间麦克风和这台电脑的声音都不录，不出字幕、不写小结；暂停的那段不算进会议时长，也不算录音缺失。停止录制、到点自动停止仍然有效。已经暂停时会说明。转写已有录音的会议不能暂停",
     "Pause the meeting that is recording. While it is paused, neither the microphone nor this computer's audio is recorded, and no captions or summaries are written; the paused stretch counts neither toward the meeting's length nor as missing from the recording. Stopping, and stopping at the time you set, work as usual. If it's already paused, it says so. A meeting transcribed from a recording you already have can't be paused"},
    {"pause", "session",
     "哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场。默认正在录制的那场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs. Default: the one that is recording"},

    {"resume", "",
     "继续录制暂停的会议，从现在起录。麦克风按此刻的开关：暂停前或暂停中关闭的仍然关闭。没有录音权限时会议仍然暂停，并说明要在声音服务或桌面的声音设置里检查什么。没有暂停时会说明",
     "Resume recording a paused meeting from this point on. If the microphone was turned off before or during the pause, it stays off. If Quorvel isn't allowed to record, the meeting stays paused and it says what to check in the sound server's or the desktop's sound settings. If the meeting isn't paused, it says so"},
    {"resume", "session",
     "哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场。默认正在录制的那场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs. Default: the one that is recording"},

    {"doctor", "",
     "检查会议库、语音识别模型和磁盘（会议库设为 --mode local 时也检查本地模型），清除过了保留期的录音，并在后台开始补写已结束的会议还没生成的小结和纪要，不等写完。用自己的 API 密钥时，会把这些会议的文字发到你设的服务地址。设置为在智能体的对话里生成时，只报还有几项",
     "Check the library, the speech recognition model and the disk (and the local model when the library uses --mode local), clear recordings past their retention period, and start writing any missing summaries and minutes in the background without waiting for them. With your own API key, the text of those meetings is sent to the endpoint you set. When your agent writes them in a chat, only say how many are waiting"},

    {"label", "",
     "给一个说话人起名，这场会议和以后的会议都会用它",
     "Give a speaker a name, in this meeting and in the ones to come"},
    {"label", "session",
     "这个人在哪一场会议里，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting the speaker is in: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"label", "speaker",
     "他在这场会议里的编号，例如 S1 或逐字稿里显示的「说话人 1」，不分大小写；必须是这场会议已有的编号。把同一个名字给两个编号，这场会里它们就是同一个人",
     "Speaker number as shown in the transcript, such as S1 or \"Speaker 1\" (case-insensitive). Must be a speaker the meeting already has. Giving two numbers the same name merges them into one speaker."},
    {"label", "name",
     "这个人的名字，64 个字以内；不能以空格开头或结尾，不能以点结尾，也不能有 / \\ : * ? \" < > | 这几个字符",
     "What to call them, up to 64 characters. It can't begin or end with a space, can't end with a dot, and can't contain / \\ : * ? \" < > |"},
    {"label", "line",
     "起名时看着的那一句，写逐字稿里这一句的标识，例如 u000123。名字落在这一句现在所属的说话人身上，和给的编号不一致时以这一句为准；会议保存时重新分人，名字也跟着说这一句的人走。这场会里没有这一句时什么都不改",
     "The line you were looking at when you named them, by its id in the transcript, such as u000123. The name goes to whoever that line belongs to now, even if that isn't the number given, and stays with whoever said it when the meeting is saved and the speakers are worked out again. If the meeting has no such line, nothing changes"},
    {"label", "no_enroll",
     "只在这场会议里改名字，不记住这个人的声音，以后的会议不会认出这个人。默认会记住",
     "Only rename them in this meeting and don't remember their voice, so later meetings won't recognize them. Default: remember it"},

    {"people", "",
     "查看这个会议库记住了哪些人的声音，给其中一个改名，或者忘掉其中一个",
     "See whose voices this library remembers, rename one of them, or forget one"},

    {"people list", "",
     "列出记住的每个人：出现在几场会议中、最近一次是哪天、记住了多少秒的声音。只写 people 时就是这一条",
     "List everyone whose voice is remembered: how many meetings they are in, the most recent one, and how many seconds of their voice are on file. What people does on its own"},

    {"people forget", "",
     "忘掉一个人的声音：删除记住的声音，以后的会议不再自动认出这个人；已有会议里的名字不变",
     "Forget one person's voice: it is deleted and later meetings stop recognizing them; names already in meetings stay"},
    {"people forget", "name",
     "要忘掉的人，写 people list 显示的名字",
     "Who to forget, by the name people list shows"},
    {"people forget", "confirm",
     "真的删除。不写时只说会删除什么，什么都不删",
     "Actually delete it. Without it, only say what would be deleted and delete nothing"},

    {"people rename", "",
     "给一个人改名：记住的声音和库里每场会议里写着这个名字的说话人一起改。新名字已经是认得的人时，两人合并成一个：两边的声音合在一起，以后只用新名字，合并后无法拆分。中途出错时什么都不改",
     "Rename one person: their voice on file and every speaker with that name in the library's meetings change together. If the new name is already someone Quorvel knows, the two become one person: both voices are kept under the new name, and this can't be undone. If anything fails along the way, nothing changes"},
    {"people rename", "name",
     "要改名的人，写 people list 显示的名字",
     "Who to rename, by the name people list shows"},
    {"people rename", "new_name",
     "新名字，64 个字以内；不能以空格开头或结尾，不能以点结尾，也不能有 / \\ : * ? \" < > | 这几个字符，与 label 起名的规则相同",
     "What to call them now, up to 64 characters. It can't begin or end with a space, can't end with a dot, and can't contain / \\ : * ? \" < > |, the same rules as a name given with label"},
    {"people rename", "confirm",
     "真的改名。不写时只说会改什么（几场会议、是否合并），不做任何改动",
     "Actually rename. Without it, only say what would change (how many meetings, and whether two people merge) and change nothing"},

    {"summarize", "",
     "会议进行中，小结刚才的一段，加进这场会议。按会议库设置的方式生成；设置为交给你自己的智能体时，只排队等智能体生成",
     "Summarize the meeting so far, while it is still going, and add it to the meeting. Written the way the library is set up to write them; when that is your own agent, it is only queued for your agent"},
    {"summarize", "session",
     "小结哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting to summarize: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"summarize", "lang",
     "用哪种语言写：zh 或 en。默认这个会议库的语言",
     "Which language to write in: zh or en. Default: the library's own language"},
    {"summarize", "range",
     "只小结这一段，写成开始和结束的秒数，中间用冒号隔开，开始在前，例如 300:600；一句话按它开始的时间归段。默认上一条小结之后到现在",
     "Only this stretch of the meeting, as the start and end in seconds with a colon between them, the start first, such as 300:600; a sentence belongs to the stretch it starts in. Default: from the last summary to now"},

    {"minutes", "",
     "会议结束后写这场会议的纪要：改正逐字稿里的人名和术语与写纪要是一次完成的，查到的补充进这场会议的资料，改正过的人名和术语加进术语表。按会议库设置的方式生成；设置为交给你自己的智能体时，只排队等智能体生成",
     "Write the minutes of a meeting that has finished: correcting names and terms in the transcript and writing the minutes are one job, what was found is added to the meeting's notes, and the names and terms it corrected go into the glossary. Written the way the library is set up to write them; when that is your own agent, it is only queued for your agent"},
    {"minutes", "session",
     "写哪一场会议的纪要，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting to write up: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"minutes", "lang",
     "用哪种语言写：zh 或 en。已有一种语言的纪要时，写另一种语言就是把它译过来；还没有纪要时，只能写会议库的语言。默认这个会议库的语言",
     "Which language to write in: zh or en. Once there are minutes in one language, the other is translated from them. Until there are any, only the library's own language can be written. Default: the library's own language"},

    {"prompt", "",
     "输出一项任务要交给模型的完整提示词：小结、纪要（改正在其中）或翻译。每种生成方式交给模型的都是这一份。summary 的回答带这一段的 range，这一段没有新发言时回答 empty 而不输出提示词",
     "Print the whole prompt one task gives a model: a summary, the minutes (the corrections with them), or a translation. Every way of writing them gives the model this same prompt. For summary, the answer carries the stretch as range, and says empty instead of printing a prompt when nobody has spoken in it"},
    {"prompt", "session",
     "哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"prompt", "task",
     "哪项任务：summary（会中小结）、minutes（纪要，连同改正人名和术语）、translate（把纪要译成另一种语言，要先有一份纪要）或 names（按会上的内容猜还没名字的说话人是谁）。按 minutes --lang 的规则，minutes 也可能给出翻译已有纪要的任务，这时回答里的 task 是 translate",
     "Which task: summary (a summary so far), minutes (with the names and terms corrected), translate (the minutes in the other language, which have to be written first), or names (who the speakers without a name may be, from what was said). By the rule in minutes --lang, minutes may give the task of translating the minutes already there, and then the answer's task is translate"},
    {"prompt", "lang",
     "用哪种语言写：zh 或 en；translate 时是译成哪种。默认这个会议库的语言",
     "Which language to write in: zh or en; for translate, the language to translate into. Default: the library's own language"},
    {"prompt", "range",
     "只用于 summary：小结哪一段，写成开始和结束的秒数，中间用冒号隔开，开始在前，例如 300:600；一句话按它开始的时间归段。默认上一条小结之后到现在",
     "Only for summary: which stretch, as the start and end in seconds with a colon between them, the start first, such as 300:600; a sentence belongs to the stretch it starts in. Default: from the last summary to now"},
    {"prompt", "out",
     "写进这个文件，而不是输出到屏幕。默认输出到屏幕",
     "Write it into this file instead of printing it. Default: print it"},

    {"submit", "",
     "交回一项任务的结果，一个 JSON 对象：summary 交 {summary, background?, context?}，minutes 交 {corrections, minutes, context?, glossary?, echoes?}，translate 交 {summary, recap, next_steps}，names 交 {guesses}。外面包一层 Markdown 代码块也收，别的多余文字不收。每项检查都通过才写进这场会议；有一处不合格就整份不收，会议的记录不做任何改动；只有一个例外，写在末尾",
     "Hand back a task's result as one JSON object: summary hands back {summary, background?, context?}, minutes {corrections, minutes, context?, glossary?, echoes?}, translate {summary, recap, next_steps}, names {guesses}. A Markdown code fence around it is fine; any other text isn't. It is written into the meeting only if it passes every check; one thing wrong and none of it is kept, and the meeting's records are left as they were, with one exception, described at the end"},
    {"submit", "session",
     "哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"submit", "task",
     "哪项任务的结果：summary、minutes、translate 或 names。按 minutes --lang 的规则应是翻译时，minutes 的结果按翻译收",
     "Which task the result is for: summary, minutes, translate, or names. Where the rule in minutes --lang makes it a translation, a minutes result is taken as one"},
    {"submit", "file",
     "结果所在的文件；写 - 表示从标准输入读。默认从标准输入读",
     "The file the result is in; - reads it from standard input. Default: standard input"},
    {"submit", "lang",
     "结果是用哪种语言写的：zh 或 en；translate 时是译成的那种。默认这个会议库的语言",
     "Which language the result is in: zh or en; for translate, the language it was translated into. Default: the library's own language"},
    {"submit", "range",
     "只用于 summary：这份小结写的是哪一段，照抄 prompt 回答里的 range，例如 300:600。默认与 prompt 取同一段",
     "Only for summary: the stretch this summary is of, as prompt answered it, such as 300:600. Default: the stretch prompt takes"},

    {"context", "",
     "查看或写入一场会议的资料：参会人、议程、这场会用到的术语、上次会议的结论和备注。小结和纪要查到的内容会补充进来",
     "Read or write a meeting's notes: who attends, the agenda, the terms it uses, where the last meeting got to, and anything else. What the summaries and the minutes find is added to them"},
    {"context", "session",
     "哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"context", "set",
     "用这个文件里的整份资料替换现有的；写 - 表示从标准输入读。要符合资料的格式，不符合就不保存。默认只查看",
     "Replace the notes with the whole set in this file; - reads standard input. They have to be in the notes' form, or nothing is saved. Default: only show them"},

    {"glossary", "",
     "查看、添加或删除术语表的条目。识别和纪要都按它的写法来",
     "Show, add, or remove glossary entries. Recognition and minutes follow its spellings"},

    {"glossary add", "",
     "在术语表里加一条。已经有这个写法（不分大小写和全角半角）就不重复添加",
     "Add an entry to the glossary. A spelling already there (ignoring case and full or half width) isn't added again"},
    {"glossary add", "spelling",
     "这个词的正确写法，不能有竖线 | 或换行",
     "How the term is written, without | or a line break"},
    {"glossary add", "alias",
     "它常被听错成的写法，几个之间用逗号隔开。默认没有",
     "The ways it gets misheard, separated by commas. Default: none"},
    {"glossary add", "note",
     "关于它的一句备注，不能有竖线 | 或换行。默认没有",
     "A note about it, without | or a line break. Default: none"},

    {"glossary remove", "",
     "从术语表删除一条，连同它的别名和备注。按写法找，不分大小写和全角半角；表里没有这个写法时什么都不删，也不算出错",
     "Remove an entry from the glossary, with its aliases and note. Found by spelling, ignoring case and full or half width; a spelling that isn't there removes nothing and isn't an error"},
    {"glossary remove", "spelling",
     "要删除的写法，写 glossary 列出的那样",
     "The spelling to remove, as glossary lists it"},

    {"config", "",
     "列出这台电脑和会议库的设置：每项是什么、现在的值、怎么改。get 只看一项，set 改一项；--json 给出全部设置的键、值和来源",
     "List the settings of this computer and the library: what each is, its value, and how to change it. get reads one, set changes one; --json gives every setting's key, value, and where it comes from"},

    {"config get", "",
     "只看一项设置",
     "Read one setting"},
    {"config get", "key",
     "要看的那一项，写 config --json 里的键，例如 summary_interval_min",
     "The setting to read, by its key in config --json, such as summary_interval_min"},

    {"config set", "",
     "改会议库的一项设置。会议库的位置、语言和纪要怎么生成用 setup 改",
     "Change one of the library's settings. The library's location, its language, and how the minutes are made are changed with setup"},
    {"config set", "key",
     "要改的那一项：default_tags（新会议的笔记默认带上的标签）、summary_interval_min（会中每隔几分钟写一条小结）、minutes_both_langs（每场会的纪要是否同时出中英两份）或 audio_retention（录音保留多久）",
     "The setting to change: default_tags (the tags every new meeting's note starts with), summary_interval_min (minutes between two summaries during a meeting), minutes_both_langs (whether each meeting's minutes come in both Chinese and English), or audio_retention (how long recordings are kept)"},
    {"config set", "value",
     "新的值。default_tags：用逗号或顿号分隔，例如 周会,产品，也可以写成列表 [\"周会\",\"产品\"]；写空值 \"\" 清除。summary_interval_min：2、3、5、10 或 15，默认 5。minutes_both_langs：on 或 off（也可以写 true、false），默认 off，只改这个开关，已有的会议不补。audio_retention：1m 是 30 天、3m 是 91 天、6m 是 182 天，off 表示一直保留（也可以写 forever），默认 off；设定之后立即按新的保留期清除一次，并报出腾出了多少空间；只清除录音，逐字稿和纪要都会留着",
     "The new value. default_tags: separated by commas, for example weekly,product, or written as a list, [\"weekly\",\"product\"]; an empty value \"\" clears them. summary_interval_min: 2, 3, 5, 10, or 15. Default: 5. minutes_both_langs: on or off (true and false work too). Default: off. Only the setting changes; meetings already written aren't redone. audio_retention: 1m is 30 days, 3m is 91, 6m is 182, and off (or forever) keeps them for good. Default: off. Setting it clears anything already older, once, now, and says how much that freed; only the recording goes, and the transcript and the minutes stay"},

    {"agents", "",
     "列出这台电脑上可以生成小结和纪要的智能体",
     "List the agents on this computer that can write summaries and minutes"},
    {"agents", "fresh",
     "重新向每个智能体查询可选的模型和推理强度，不使用已保存的清单，约需 10 秒。1 分钟内查询过的智能体不再查询，沿用那次的清单；没有回应的智能体列出已保存的清单。不能与 --try 一起用",
     "Ask each agent again for its models and reasoning effort levels instead of using the saved lists (about 10 seconds). Agents asked in the last minute are skipped and their lists reused; an agent that doesn't respond shows its saved list. Not with --try"},
    {"agents", "try",
     "向一个智能体发送一条简短的测试提示词，确认它能否使用，最多等待 3 分钟；写 agents 列表里每行开头的名称，例如 claude",
     "Check that an agent works by sending it a short test prompt (gives up after 3 minutes). Use the name at the start of its line in the agents list, such as claude"},
    {"agents", "model",
     "与 --try 一起使用：测试时用这个模型，须是这个智能体支持的模型，否则退出码是 2；智能体实际用了别的模型时，测试算作失败。默认用智能体自己设置的模型",
     "Model to use for --try; must be one the agent offers (exit code 2 otherwise). If the agent uses a different model, the test fails. Default: the agent's own setting"},
    {"agents", "effort",
     "与 --try 一起使用：测试时用这个推理强度，须是这个智能体支持的值，有的智能体还要求不指定 --model；不满足其中任何一条时退出码是 2。默认用智能体自己的设置",
     "Reasoning effort to use for --try; must be one the agent offers, and some agents accept it only when --model isn't set (exit code 2 if either isn't met). Default: the agent's own setting"},

    {"export", "",
     "把一场会议导出成一份可以交给别人的文件。只读这场会议，不做任何改动。还在录制或正在整理的会议，要等整理完成才能导出",
     "Make a meeting into a file you can hand to someone. The meeting is only read, never changed. A meeting that is recording or being processed can be exported once it's done"},
    {"export", "session",
     "导出哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting to export: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"export", "to",
     "导成什么：md 是这场会议的几篇笔记（会议笔记、逐字稿，有会中小结时一并带上），原样放进一个新文件夹；docx、pdf 由纪要和逐字稿生成，还没有纪要时放会中记录；有会中小结的会议另写一个小结文件，放在旁边，名字是导出文件的名字加「 · 会中小结」；vtt 是逐字稿做成的字幕，一句字都没有转出来时不导出。pdf 用这台电脑自带的字体排版，找不到时不导出",
     "Which format: md puts the meeting's notes (the meeting notes, the transcript, and the summaries if there are any), as they are, in a new folder; docx and pdf are made from the minutes and the transcript, or the in-meeting summaries while there are no minutes, and a meeting with summaries gets a second file beside it, named like the export with \" · Summaries\" added; vtt is the transcript as subtitles, and isn't made when nothing was transcribed. A pdf is set in a font this computer comes with, and isn't made without it"},
    {"export", "lang",
     "只用于 docx 和 pdf：用哪种语言的纪要，标题和固定文字也用这种语言，zh 或 en。另一种语言要这场会议已经有那份纪要。默认这个会议库的语言",
     "Only for docx and pdf: which language's minutes to use, with the headings and fixed words in that language, zh or en. The other language needs the meeting to have minutes in it. Default: the library's own language"},
    {"export", "out",
     "导出放到哪儿。给一个已有的文件夹，就放进去，用会议的名称命名：文件名里不能用的字符（/ \\ : * ? \" < > | 和换行这类看不见的字符）换成 -，去掉开头的点和首尾的空格、点，超过 200 字节（约 66 个汉字）的部分截掉；这个名称已被占用时依次加 2、3……，不覆盖任何东西；给一个还不存在的路径，导出就用这个名字（md 是要新建的文件夹），它所在的文件夹要已经存在；docx、pdf、vtt 给一个已有的文件，就替换它。不能放进会议库。默认当前目录",
     "Where the export goes. An existing folder: it goes inside, named after the meeting, with the characters a file name can't hold (/ \\ : * ? \" < > | and invisible ones such as a line break) turned into -, leading dots and any spaces or dots at either end dropped, and anything past 200 bytes (about 66 Chinese characters) cut off; 2, 3… is added while that name is taken, so nothing is overwritten. A path that doesn't exist yet: that becomes its name (for md, the folder to create), and the folder it is in has to exist. For docx, pdf, and vtt, an existing file is replaced. It can't go inside the meeting library. Default: the current directory"},

    {"transcribe", "",
     "把已有的录音转成文字",
     "Transcribe a recording you already have"},
    {"transcribe", "audio",
     "要转写的录音，给一个文件路径。能读的格式：{formats}",
     "The recording to transcribe, as a file path. Supported formats: {formats}"},
    {"transcribe", "title",
     "这场会议的名称。默认用录音的文件名，不含扩展名",
     "A name for this meeting. Default: the recording's file name, without its extension"},
    {"transcribe", "out",
     "这场会议的文件夹名称，只能是名称，不能带路径。默认按会议的名称生成",
     "A folder name for the meeting, a name only and not a path. Default: taken from the meeting's name"},
    {"transcribe", "participants",
     "录音里有几个人，1 到 50 之间。校对说话人时当作上限：说话人已有这么多位，就不再多出一位，只会让人数变少；校对完仍与这个数不同，转写结束时会说明。默认自动判断",
     "How many people are in the recording, from 1 to 50. A ceiling when the speakers are checked: once there are this many, no further speaker is added, so it can only lower the number; if the result still differs you are told when the transcription finishes. Default: work it out from the audio"},
    {"transcribe", "stats",
     "把处理速度、CPU、内存记进这场会的会议文件夹，转写完时报出这几个数",
     "Record processing speed, CPU, and memory in the meeting folder, and report them when the transcription finishes"},
    {"transcribe", "realtime",
     "按录制时的速度读入录音，像会议进行时那样边读边出字幕，读完再整段识别一遍；用来看会中的字幕和延迟。默认尽快读完，再整段识别一遍，中途不出字幕",
     "Read the recording at the speed it was recorded, captioning it as it goes the way a meeting is, then transcribing it whole; for seeing the captions and their lag. Default: read it as fast as this computer can, then transcribe it whole once, with no captions along the way"},

    {"setup", "",
     "设置。不带选项时依次询问：用哪种语言、怎么用 Quorvel、下载语音识别模型、会议存在哪里、小结和纪要怎么生成，最后说明录音要用到的麦克风和系统声音能不能录（这台电脑上不会弹出询问）；下载在确认之后开始，回答后面的问题时继续下载。带选项时不检查这两项，要检查就运行 quorvel permissions",
     "Settings. With no options it asks, in this order: which language, how to use Quorvel, the speech recognition model download, where to keep your meetings, and what writes the summaries and minutes, then tells whether the microphone and system audio that recording needs can be recorded (nothing asks on this computer); the download starts once you confirm it and goes on while you answer the rest. With options it doesn't check them; run quorvel permissions for that"},
    {"setup", "library",
     "把这个文件夹建成你的会议库，以后默认使用它。需要一个文件夹路径，不存在会自动建立",
     "Make this folder your meeting library and use it from now on. Takes a folder path, and creates it if it isn't there"},
    {"setup", "move_library",
     "把会议库移到这个新位置：会议的笔记和逐字稿、认得的人、术语表和设置。新位置可以是还不存在的路径、空文件夹，或已有别的文件的文件夹（比如 Obsidian 的仓库），会议库放在原有文件旁边，不覆盖任何文件；新位置已经是会议库，或已有与要移过去的会议文件夹、glossary.md 同名的文件时不移动。原来的文件夹里只移走会议库自己的文件，别的文件留在原处。先全部复制、逐个文件核对，再改用新位置，最后从原来的文件夹删掉已复制的文件；中途出错或有会议开始录制时停止移动，会议库留在原来的位置。录音不在会议库里，不移动。录到这个会议库的定时录制，也改为录到新位置。有会议正在录制、转写、整理，或在生成小结和纪要时不能移动。不加 --confirm 只说会移动什么",
     "Move the meeting library to this new place: the meetings' notes and transcripts, the people Quorvel knows, the glossary, and the settings. The new place can be a path that doesn't exist yet, an empty folder, or a folder that already has other files in it, such as an Obsidian vault: the library goes beside them, and nothing there is overwritten. It isn't moved if the new place is already a meeting library, or already has something named like one of the meeting folders or glossary.md being moved. Only the library's own files leave the old folder; anything else there stays. Everything is copied and checked file by file, then the new place is used, and the copied files are removed from the old folder last; if anything fails or a meeting starts recording along the way, it stops and the library stays where it was. Recordings aren't in the library and don't move. Schedules that record into this library follow it to the new place. Not while a meeting is being recorded, transcribed, or processed, or its summary or minutes are being written. Without --confirm you're only told what would move"},
    {"setup", "confirm",
     "与 --move-library 一起使用：真的移动。不加时只说会移动多少场会议、多大、从哪里移到哪里",
     "With --move-library: really move it. Without it you're only told how many meetings would move, how much, and from where to where"},
    {"setup", "lang",
     "会议库使用哪种语言：zh 或 en。与 setup --library 一起给时设定那个库的语言；单独给时改正在使用的会议库，即默认的那个，或写在 setup 前面的 --library 指的那个。新建会议库时默认跟随系统语言",
     "Which language the library uses: zh or en. With setup --library, that library's; on its own, the library in use: the default one, or the one --library names before setup. Default: follow the system language, for a new library"},
    {"setup", "mode",
     "小结和纪要由谁生成：hosted（Quorvel 账号，暂未开放）、byok（自己的 API 密钥，要同时给出 --endpoint）、harness（Quorvel 启动这台电脑上的智能体，要同时给出 --agent）、skill（你在对话里让智能体生成）或 local（这台电脑上的本地模型，无需同意；本地模型还没有下载时也能选，用 quorvel models get --local 下载完成后才生成小结和纪要）。改用其他方式后，本地模型仍留在这台电脑上，用 quorvel models remove --local 删除",
     "How summaries and minutes are written: hosted (Quorvel account; not available yet), byok (your own API key; needs --endpoint), harness (an agent on this computer; needs --agent), skill (you ask your agent in a chat), or local (the local model; no consent needed). You can choose local before the model is downloaded; summaries and minutes wait until you run quorvel models get --local. Switching away keeps the model; quorvel models remove --local deletes it"},
    {"setup", "agent",
     "与 --mode harness 一起使用：用哪个智能体，写 quorvel agents 列出的名称；它要装在这台电脑上，版本够新",
     "With --mode harness: which agent, by the id quorvel agents lists; it has to be on this computer and new enough"},
    {"setup", "model",
     "与 --mode harness 一起使用：智能体用的模型，要是它能单次指定的；默认用智能体自己的设置。与 --mode byok 一起使用：服务上的模型，保存时必须写；要在服务列出的模型里，服务不列模型时先发一条很短的请求确认有这个模型，没有就不保存",
     "With --mode harness: the agent's model, one it can be given for a run. Default: the agent's own setting. With --mode byok: the service's model, needed to save; it has to be one the service lists, and when the service lists none, one short request checks it has it. If not, nothing is saved"},
    {"setup", "effort",
     "与 --mode harness 一起使用：推理强度，要是这个智能体能用的值；默认用智能体自己的设置",
     "With --mode harness: the reasoning effort, one this agent takes. Default: the agent's own setting"},
    {"setup", "endpoint",
     "与 --mode byok 一起使用：服务的地址，以 https:// 或 http:// 开头，写 OpenAI 客户端用的那种（通常以 /v1 结尾）；"
     QUORVEL_ANTHROPIC_HOST
     " 上的地址按 Claude API 的方式调用。API 密钥从标准输入读：在终端里会请你粘贴，粘贴的内容不显示；服务不需要密钥时留空。"
     "密钥存进这台电脑的密钥环，不写进会议库的设置；没有密钥环时用 --key-env",
     "With --mode byok: the endpoint, starting with https:// or http://, the kind an OpenAI client takes (it usually ends in /v1); "
     "an address on " QUORVEL_ANTHROPIC_HOST " uses the Claude API. The API key is read from standard input: on a terminal you "
     "are asked to paste it, and it doesn't show; leave it empty for a service that needs none. The key is kept in this "
     "computer's keyring, never in the library's settings; with no keyring, use --key-env"},
    {"setup", "key_env",
     "与 --mode byok 一起使用：API 密钥放在这个环境变量里（写变量名，例如 QUORVEL_API_KEY），不从标准输入读。设置里只记下变量名，"
     "密钥每次都从这个变量读取，不保存到任何地方，没有密钥环的电脑（比如 SSH 会话、无桌面的服务器）就用这种方式。凡是运行 Quorvel 的地方都要设好它，"
     "定时录制和后台任务也一样",
     "With --mode byok: the API key is in this environment variable (give its name, such as QUORVEL_API_KEY) instead of "
     "standard input. The settings keep only the name, and the key is read from the variable each time and saved "
     "nowhere: the way to go on a computer with no keyring, such as an SSH session or a server without a desktop. Set "
     "it wherever Quorvel runs, schedules and background jobs included"},
    {"setup", "test",
     "与 --mode byok 一起使用：只测试能不能连上，并列出服务提供的模型，什么都不保存，不用 --model。服务不列模型时也算连上，保存时自己写 --model。无法连接、密钥不对或其他失败时退出码是 6",
     "With --mode byok: only test the connection and list the service's models; nothing is saved, and --model isn't used. A service that lists no models still counts as connected, and you name the model with --model when you save. Exit code 6 when it can't connect, the key is refused or anything else fails"},
    {"setup", "agree",
     "与 --mode byok 一起使用：表示你同意把会议文字发到 --endpoint 的地址。不加时，在终端里会当场询问；不在终端里就不保存，退出码是 4",
     "With --mode byok: you agree to the meeting text being sent to the --endpoint address. Without it you are asked on a terminal; elsewhere nothing is saved, and the exit code is 4"},
    {"setup", "accept_terms",
     "确认你已阅读并同意《使用条款》（https://" QUORVEL_SITE_HOST "/zh-cn/terms/）和《隐私说明》（https://" QUORVEL_SITE_HOST
     "/zh-cn/privacy/）。每台电脑只需同意一次，之后 setup 和录音程序都不再询问，再加一次也没有影响。单独使用时只记下你已同意；"
     "与其他选项一起用时，setup 接着按那些选项设置。不加时，在终端里会当场询问；不在终端里就什么都不设置，退出码是 4。"
     "智能体替你设置 Quorvel 时，必须先把这两份文件给你看，你同意后才能加这个选项",
     "Confirm that you've read and agree to the Terms of Use (https://" QUORVEL_SITE_HOST "/terms/) and the Privacy Notice "
     "(https://" QUORVEL_SITE_HOST "/privacy/). Needed only once per computer; after that, neither setup nor the recorder "
     "asks again, and passing it again has no effect. On its own, it only records your agreement; with other options, setup "
     "continues and applies them. Without it, setup asks you in a terminal; otherwise it sets nothing up and exits with code "
     "4. If an agent is setting up Quorvel for you, it must show you both documents first and pass this option only after "
     "you agree"},

    {"schedule", "",
     "管理这台电脑上的定时录制，可以设好几个。定时只存在这台电脑上，不跟着会议库走",
     "Manage this computer's recording schedules, as many as you need. They live on this computer only and don't travel with the library"},

    {"schedule add", "",
     "添加一条定时录制：到点自动开始录音，录进现在使用的会议库（这个会议库移到别处后，录进新位置），录够时长自动停止",
     "Add a schedule: recording starts by itself at the time, into the library in use now (wherever that library is moved to later), and stops by itself after the length"},
    {"schedule add", "spec",
     "什么时候录、录多久，写成 [星期,星期… ]HH:MM[+时长]：星期用 mon…sun 或 monday…sunday，不写表示每天；时长写 +90m、+2h 或 +30s，不写表示 1 小时；例如 mon,thu 09:30+90m",
     "When to record and for how long, as [day,day… ]HH:MM[+length]: days are mon…sun or monday…sunday, and left out means every day; length is +90m, +2h, or +30s, and left out means 1 hour; for example mon,thu 09:30+90m"},
    {"schedule add", "title",
     "这条定时录下的会议叫什么，1 到 200 个字。默认按开始时间命名",
     "What to call the meetings it records, 1 to 200 characters. Default: the time each one started"},

    {"schedule list", "",
     "列出这台电脑上的定时录制：编号、标题、什么时候录、下一次是哪天",
     "List this computer's schedules: the number, the title, when it records, and when it next does"},

    {"schedule remove", "",
     "删除一条定时录制",
     "Remove one schedule"},
    {"schedule remove", "id",
     "要删除的那条的编号，写 schedule list 显示的编号",
     "The number of the one to remove, as schedule list shows it"},

    {"schedule off", "",
     "删除这台电脑上的全部定时录制；不需要会议库",
     "Remove every schedule on this computer; no library needed"},

    {"models", "",
     "下载或删除模型，或先查看下载大小",
     "Download or delete models, or first see how big a download is"},

    {"models get", "",
     "下载这个会议库要用的语音识别模型，需要下载约 {download}，装好后约占 {installed}；还没有会议库时下载默认的语音识别模型。各部分按用到的先后下载：先是人声检测模型和语音转文字模型，再是说话人分辨模型和声纹模型，最后是字幕预览模型；字幕预览模型下载完成之前，会中的字幕在每句说完后才出现。开始前先用最多 3 秒比较中国大陆的来源（Hugging Face 的镜像）和国际来源（Hugging Face 与 GitHub）在这台电脑上哪边快，从快的那边开始下载；一个来源下载失败就换下一个。某一部分从所有来源都下载失败时，其余部分仍会下载，退出码是 5。全部下载完成后，之前只录了音的会议会补出逐字稿。下载的是新版本时，记住的声音会按当初起名时的录音重新计算。",
     "Download the speech recognition model this library uses (about {download} to download, {installed} installed). If there's no library yet, downloads the default model. Parts download in the order they're used: voice detection and speech-to-text, then speaker separation and voiceprints, then live captions. Until the live caption model is downloaded, captions appear only after each sentence ends. Quorvel first spends up to 3 seconds checking whether a mirror of Hugging Face (mainland China) or Hugging Face and GitHub (international) is faster from this computer, and starts with whichever is faster. If a source fails, it tries the next. If a part can't be downloaded from any source, the other parts still download and the command exits with status 5. When the download finishes, meetings recorded without a transcript are transcribed. After a new version downloads, saved voices are rebuilt from the recordings where each speaker was named."},
    {"models get", "recognizer",
     "只下载指定的这一个语音转文字模型，不改变这个会议库正在使用的那个。可以写的名称为 {recognizers}",
     "Download this one speech-to-text model instead, without changing the one this library uses. Valid names: {recognizers}"},
    {"models get", "local",
     "只下载本地模型，约 5.1 GB；--mode local 用它在这台电脑上生成小结和纪要，下载完成后，排队等它的小结和纪要随即开始生成。不加时不下载本地模型",
     "Download only the local model (about 5.1 GB), which --mode local uses to write summaries and minutes on this computer. Summaries and minutes waiting for it start as soon as it's downloaded. By default, the local model isn't downloaded"},

    {"models plan", "",
     "只说要下载多少、装好后约占多少，不下载，也不联网",
     "Show how much would be downloaded and how much space it takes once installed, without downloading anything or going online"},
    {"models plan", "recognizer",
     "问的是指定的这一个语音转文字模型，而不是这个会议库正在使用的那个。可以写的名称为 {recognizers}",
     "Ask about this one speech-to-text model instead of the one this library uses. Valid names: {recognizers}"},
    {"models plan", "local",
     "只计算本地模型，不计算语音识别模型",
     "Show sizes for the local model instead of the speech recognition model"},

    {"models remove", "",
     "删除本地模型，包括没有下载完的部分，其他模型不受影响；必须加 --local。不加 --confirm 时只说会删除什么、腾出多少空间。当前会议库设为 --mode local，或本地模型正在生成小结或纪要时，不删除任何文件，退出码是 2。删除后可以用 quorvel models get --local 重新下载",
     "Delete the local model, including any part of it that didn't finish downloading; other models aren't affected. Requires --local. Without --confirm, only show what would be deleted and how much space it frees. Deletes nothing and exits with status 2 if this library uses --mode local or the local model is writing a summary or minutes. To download it again, run quorvel models get --local"},
    {"models remove", "local",
     "删除本地模型，必须加上",
     "Delete the local model (required)"},
    {"models remove", "confirm",
     "真的删除。不加时只说会删除什么、腾出多少空间，什么都不删除",
     "Delete the local model. Without --confirm, only show what would be deleted and how much space it would free"},

    {"permissions", "",
     "查看 Quorvel 能不能使用麦克风、录制这台电脑播放的声音；只查看，从不弹出询问，不需要会议库。每项最多查 1 秒，这段时间里没查到的说无法预先查询",
     "See whether Quorvel may use the microphone and record what this computer plays; it only looks, never puts up a question, and needs no library. Each is checked for up to a second, and one not read in that time is reported as not checkable in advance"},

    {"permissions ask", "",
     "请系统允许 Quorvel 使用麦克风、录制这台电脑播放的声音；只请求权限，不录音。这台电脑上不会弹出询问：只要声音服务器应答、设备存在就可以录，所以直接报出现在的状态，按 Ctrl-C 可以停止。有一项没有允许也算完成，并说明要在声音服务或桌面的声音设置里检查什么",
     "Ask the system to let Quorvel use the microphone and record what this computer plays; this only asks, and records nothing. On this computer nothing puts up a question: a track is allowed while the sound server answers and its device is there, so where each stands is reported at once, and Ctrl-C stops it. A permission left off still counts as done, and you are told what to check in the sound server's or the desktop's sound settings"},

    {"audio", "",
     "这台电脑上保存的会议录音",
     "The meeting recordings kept on this computer"},

    {"audio clear", "",
     "清除这个会议库里所有会议在这台电脑上的录音。不加 --confirm 时不删任何东西，只报出会清除几场会议、多大、从什么时候到什么时候；加上 --confirm 才真的删。逐字稿和纪要不动；正在录制的会议、以及还要用录音去补逐字稿或记住谁的声音的会议会跳过并说明",
     "Clear this computer's recordings of every meeting in this library. Without --confirm it removes nothing and reports what would go — how many meetings, how much, and from when to when; add --confirm to remove them. Transcripts and minutes stay; a meeting that is recording, or whose recording is still needed to fill in a transcript or put a voice on file, is left alone and named"},
    {"audio clear", "confirm",
     "真的删除这些录音。不写时只说会删除什么",
     "Actually remove those recordings. Without it, only say what would go"},

    {"audio gc", "",
     "清理残留的录音：会议已删除、录音还留在这台电脑上的，以及录到一半中断、无法修复的录音片段。不加 --confirm 时什么都不移动，只报出会移走什么、共多大；加上 --confirm 才移到回收站。只看这台电脑和这个会议库，正在录制或整理的会议不动",
     "Clean up leftover recordings: those still on this computer for meetings that have been deleted, and pieces of a recording that broke off and could not be repaired. Without --confirm nothing moves and it reports what would, and how much; add --confirm to move them to the Trash. Only this computer and this library are looked at; a meeting that is recording or being processed is left alone"},
    {"audio gc", "confirm",
     "真的移到回收站。不写时只说会移走什么",
     "Actually move them to the Trash. Without it, only say what would go"},

    {"logs", "",
     "这台电脑上的日志",
     "Manage Quorvel's log on this computer"},

    {"logs debug", "",
     "临时打开详细日志，或提前关闭它：这台电脑上的 Quorvel 多记一些细节，正在录制的会议也一样，用来排查问题。到时间自动恢复平时的记录。日志里不记会议说了什么、会议标题和人名。不需要会议库",
     "Turn on detailed logging for a set time, or turn it off. While it's on, Quorvel on this computer logs more detail, including during recording, to help track down a problem. It turns itself off when the time is up. The log never includes what was said in a meeting, meeting titles, or anyone's name. No library needed"},
    {"logs debug", "switch",
     "on 打开，off 恢复平时的记录；没有打开时 off 也算完成",
     "on or off; off succeeds even if detailed logging is already off"},
    {"logs debug", "length",
     "打开多久，写成 30m、2h 这样，最长 24 小时；再打开一次从现在起重新计时。只用于 on。默认 60 分钟",
     "How long to keep it on, such as 30m or 2h, up to 24 hours; turning it on again restarts the timer. Only with on. Default: 60 minutes"},

    {"diagnose", "",
     "打一个诊断包，发给我们排查问题。里面有近 14 天的运行记录、Quorvel 无响应时的记录、近 14 天 Quorvel 意外退出时的记录、各项检查的结果、Quorvel 与系统的版本、设置摘要，以及近 14 天内至多 5 场会议录制与整理的经过。诊断包不包含录音、逐字稿、小结、纪要、会议标题、人名、声音记录和你的用户名。压缩后不超过 8 MiB，超出时先去掉最旧的运行记录。只保留最新的 3 份。不需要会议库",
     "Make a diagnostics package to send us when something goes wrong. It includes, from the past 14 days, Quorvel activity, records of when Quorvel quit unexpectedly, and details of how up to 5 meetings were recorded and processed. It also includes records of when Quorvel stopped responding, the results of Quorvel's checks, the Quorvel and system versions, and a summary of your settings. It never includes recordings, transcripts, summaries, minutes, meeting titles, people's names or voices, or your user name. A package is at most 8 MiB compressed; if there's more, the oldest activity is left out. Quorvel keeps only the 3 most recent packages. No library needed"},
    {"diagnose", "confirm",
     "真的保存。不写时只列出会装进哪些内容、各多大，不做任何改动",
     "Save the package. Without this option, list what would go in it and the size of each item, without changing anything"},

    {"feedback", "",
     "把问题的描述发给 Quorvel 的开发者，默认附上诊断信息（与 diagnose 打的诊断包相同）。不加 --confirm 时不会向 " QUORVEL_FEEDBACK_HOST
     " 发送任何内容。发送 30 秒还没完成就停止，不会自动重试。每份发出的反馈都有一个编号，要删除这份反馈时报出这个编号。"
     "发不出去的反馈存成一个文件，并说明存在哪里，可以用电子邮件发给我们；这样的文件只保留最新的 3 份。不需要会议库",
     "Send a description of a problem to Quorvel's developer. Diagnostics are included by default (the same package "
     "diagnose makes). Nothing is sent to " QUORVEL_FEEDBACK_HOST " until you add --confirm. Sending stops after 30 "
     "seconds and isn't retried. Each report sent gets a reference number; quote it to have the report deleted. A report "
     "that can't be sent is saved to a file, and you're told where, so you can email it to us; only the 3 most recent of "
     "these files are kept. No library needed"},
    {"feedback", "message",
     "问题的描述，去掉首尾空白后 1 到 5000 个字。写 - 表示从标准输入读",
     "The description of the problem, 1 to 5,000 characters, not counting leading and trailing spaces. Use - to read it from standard input"},
    {"feedback", "contact",
     "我们怎么联系你，例如电子邮件地址，最多 200 个字。默认不留联系方式",
     "How to reach you, such as an email address, up to 200 characters. Default: none"},
    {"feedback", "no_diagnostics",
     "只发描述和联系方式，不附诊断信息。反馈太大发不出去时用它",
     "Send the description and contact info only, without diagnostics. Use this when a report is too large to send"},
    {"feedback", "confirm",
     "真的发送。不写时只列出会发送哪些内容、各多大，什么都不发送",
     "Send the report. Without this option, list what would be sent and the size of each item, without sending anything"},

    {"rename", "",
     "修改一场会议的标题。会议笔记和逐字稿开头的标题跟着改，会议的文件夹名不变。正在录制的会议也可以改",
     "Change a meeting's title. The title at the top of its notes and transcript changes with it; the meeting's folder keeps its name. A meeting that is recording can be renamed too"},
    {"rename", "session",
     "改哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},
    {"rename", "title",
     "新的标题，去掉首尾的空格后要有 1 到 200 个字",
     "The new title, 1 to 200 characters once spaces at either end are taken off"},

    {"retranscribe", "",
     "用这场会议留下的录音重新转写整段，补齐逐字稿：录音意外中断、逐字稿只写到一小段时用它。之前没有语音识别模型时录的会议不用它，模型下载完后会自动补上。只用这台电脑上的录音，会议要已经结束，或是转写已有录音时中途停止、还没写下逐字稿；完成后，还没有纪要的会议按会议库的设置生成纪要，已有的纪要不变",
     "Transcribe a meeting's whole recording again to complete its transcript: for a meeting whose recording stopped unexpectedly with only part of it transcribed. Meetings recorded before the speech recognition model was downloaded don't need it; they're filled in once it is. It uses the recording on this computer, of a meeting that has ended, or of a transcription that stopped before it wrote a transcript. When it's done, a meeting with no minutes gets them the way the library is set to; minutes already written stay as they are"},
    {"retranscribe", "session",
     "补齐哪一场会议，写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share the title, they are listed and nothing runs."},

    {"delete", "",
     "把会议移到回收站，连同它在这台电脑上的录音。不加 --confirm 时什么都不移动，只报出会移走几场会议、文字多大、这台电脑上的录音多大；加上 --confirm 才移动。正在录制、整理或生成小结与纪要的会议也会移走：不加 --confirm 时说出它在做什么，加上后先停止再移走；无法停止的跳过并说明。记住的声音不删，其他电脑上的录音不动",
     "Move meetings to the Trash, with their recordings on this computer. Without --confirm nothing moves and it reports what would — how many meetings, how much text and how much recording on this computer; add --confirm to move them. A meeting that is recording, being processed, or having its summary or minutes written goes too: without --confirm it says what the meeting is doing, and with it that work is stopped first. One that can't be stopped is left alone and named. The voices this library remembers stay, and so do recordings on other computers"},
    {"delete", "sessions",
     "要删除的会议，可以写几场，每场写它的标题、文件夹名或文件夹路径（相对路径从当前目录算，. 就是当前目录）；给路径时用它所在的会议库；几场会议标题相同时不执行，列出这几场",
     "The meetings to delete, one or more, each by its title, folder name, or folder path (relative paths work; . is the current folder). A path selects the library that contains it. If several meetings share a title, they are listed and nothing runs."},
    {"delete", "confirm",
     "真的移到回收站。不写时只说会移走什么，什么都不移动",
     "Actually move them to the Trash. Without it, only say what would go and move nothing"},

    {"uninstall", "",
     "移除 Quorvel 添加到这台电脑上的内容：为智能体装的 Quorvel skill、定时录制、已保存的 API 密钥、Quorvel 在这台电脑上的设置、quorvel 命令，以及 Quorvel 的数据。数据移到回收站，其中的语音识别模型和这台电脑上的录音也一起移走。会议库保留；Quorvel 程序本身不移除：由软件包安装的，请自己运行 sudo apt remove quorvel，否则删除程序所在的文件夹。有 Quorvel 录音进程在运行，或有会议正在录制、转写、整理或生成小结和纪要时，什么都不移除。是链接的只移除链接本身，不改动它指向的内容。不需要会议库",
     "Remove what Quorvel added to this computer: the Quorvel skill added to your agents, the recording schedules, saved API keys, Quorvel's settings on this computer, the quorvel command, and Quorvel's data. Quorvel's data, including the speech recognition model and the recordings on this computer, goes to the Trash. Your meeting library and the program itself stay: remove the package yourself with sudo apt remove quorvel, or delete the folder the program runs from when the package did not install it. Does nothing while a Quorvel recorder process is running, or while a meeting is being recorded, transcribed, or processed, or its summary or minutes are being written. If an item is a symlink, only the link is removed, not the file it points to. No library needed"},
    {"uninstall", "confirm",
     "真的移除。不写时只列出会移除什么、在哪里、多大，这台电脑上的录音单独列出几场、多大，不做任何改动",
     "Remove the items. Without this option, list what would be removed, where each item is, and its size (recordings on this computer shown separately), without changing anything"},
}};

// The Chinese word that stands for an argument's value. There is no English column, since
// value_name_of derives the English word from the id. Switches such as stop's wait have no row
// because they take no value. Path and id have to be spelt as in TEXT_ROWS: delete takes
// \"sessions\", while rename takes \"session\". The row count is part of the type: a row too many
// doesn't compile, and a row too few leaves a blank one at the end, which the check further down
// refuses. The order doesn't matter to zh_value_name, as no pair occurs twice.
constexpr std::array<ValueName, value_name_count> VALUE_NAME_ROWS{{
    {"", "library", "路径"},
    {"start", "title", "标题"},
    {"start", "source", "来源"},
    {"start", "until", "时间"},
    {"start", "participants", "人数"},
    {"mic", "switch", "开关"},
    {"mic", "session", "会议"},
    {"pause", "session", "会议"},
    {"resume", "session", "会议"},
    {"stop", "session", "会议"},
    {"status", "session", "会议"},
    {"label", "session", "会议"},
    {"label", "speaker", "编号"},
    {"label", "name", "名字"},
    {"label", "line", "句子"},
    {"people forget", "name", "名字"},
    {"people rename", "name", "名字"},
    {"people rename", "new_name", "新名字"},
    {"rename", "session", "会议"},
    {"rename", "title", "标题"},
    {"retranscribe", "session", "会议"},
    {"delete", "sessions", "会议"},
    {"summarize", "session", "会议"},
    {"summarize", "lang", "语言"},
    {"summarize", "range", "时间段"},
    {"minutes", "session", "会议"},
    {"minutes", "lang", "语言"},
    {"prompt", "session", "会议"},
    {"prompt", "task", "任务"},
    {"prompt", "lang", "语言"},
    {"prompt", "range", "时间段"},
    {"prompt", "out", "文件"},
    {"submit", "session", "会议"},
    {"submit", "task", "任务"},
    {"submit", "file", "文件"},
    {"submit", "lang", "语言"},
    {"submit", "range", "时间段"},
    {"context", "session", "会议"},
    {"context", "set", "文件"},
    {"glossary add", "spelling", "写法"},
    {"glossary add", "alias", "别名，…"},
    {"glossary add", "note", "备注"},
    {"glossary remove", "spelling", "写法"},
    {"config get", "key", "键"},
    {"config set", "key", "键"},
    {"config set", "value", "值"},
    {"agents", "try", "名称"},
    {"agents", "model", "模型"},
    {"agents", "effort", "强度"},
    {"export", "session", "会议"},
    {"export", "to", "格式"},
    {"export", "lang", "语言"},
    {"export", "out", "路径"},
    {"transcribe", "audio", "录音"},
    {"transcribe", "title", "标题"},
    {"transcribe", "out", "名称"},
    {"transcribe", "participants", "人数"},
    {"setup", "library", "路径"},
    {"setup", "lang", "语言"},
    {"setup", "mode", "模式"},
    {"setup", "agent", "名称"},
    {"setup", "model", "模型"},
    {"setup", "effort", "强度"},
    {"setup", "endpoint", "地址"},
    {"setup", "key_env", "变量名"},
    {"setup", "move_library", "新路径"},
    {"schedule add", "spec", "定时"},
    {"schedule add", "title", "标题"},
    {"schedule remove", "id", "编号"},
    {"models get", "recognizer", "名称"},
    {"models plan", "recognizer", "名称"},
    {"logs debug", "switch", "开关"},
    {"logs debug", "length", "时长"},
    {"feedback", "message", "描述"},
    {"feedback", "contact", "联系方式"},
}};

namespace packed = core::text::packed;

// Names the columns that are packed, in the order the rows are written: path, argument id,
// Chinese, English. Reading a row back passes only the table and an index, so nothing else says
// which column is which; a new or moved column has to be changed here and in Text together. The
// array's type is deduced from its elements, so they all need the same type. The lambda captures
// nothing, which lets it be used while compiling.
constexpr auto text_fields = [](const Text& t) { return std::array{t.path, t.arg, t.zh, t.en}; };
// The size of the packed table is a template argument, so bytes_of has to be worked out first, in
// a pass of its own over the rows, before pack can run. It can't be handed over as an ordinary
// parameter, because a parameter isn't a constant expression inside the function and couldn't set
// the size of the result. Both calls must get the same rows and the same field list, or the size
// measured would be that of different data. The whole cost falls on the build; at run time the
// table is just there.
constexpr auto PACKED_TEXTS = packed::pack<packed::bytes_of(TEXT_ROWS, text_fields)>(TEXT_ROWS, text_fields);

// Three columns where the help texts have four, as these words exist in Chinese only. The order
// follows the rows above: path, argument id, Chinese word.
constexpr auto value_name_fields = [](const ValueName& v) { return std::array{v.path, v.arg, v.zh}; };
// Made in the same two passes as the help texts, with its own rows and its own field list. Mixing
// the list of one table with the rows of the other doesn't compile, since each lambda takes its
// own row type.
constexpr auto PACKED_VALUE_NAMES =
    packed::pack<packed::bytes_of(VALUE_NAME_ROWS, value_name_fields)>(VALUE_NAME_ROWS, value_name_fields);

// Builds one row from the packed table and returns it by value; there is no stored Text that a
// reference could name. The index isn't checked here and must be below text_count, which holds for
// a caller that goes through the view from texts(). It is a plain function because the view keeps
// its address.
Text text_at(std::size_t i) { return packed::row<Text>(PACKED_TEXTS, i); }
// The counterpart for value names, with value_name_count as its bound. It has the same shape as
// text_at, one index in and one row out, so that its address fits the same kind of view.
ValueName value_name_at(std::size_t i) { return packed::row<ValueName>(PACKED_VALUE_NAMES, i); }

}  // namespace

// Hands out an address and a count, not the rows, so a call costs nothing much and copies no text.
// Each row is made by text_at when it is reached, which is why row_of takes its rows by value in
// the loop. text_at itself can't be named from other files, but calling it through the pointer
// works anywhere. The order is that of TEXT_ROWS, so a loop over the view meets the program's own
// row, with empty path and id, first.
packed::View<Text> texts() { return {&text_at, text_count}; }
// The same kind of view over the value names. zh_value_name walks it from the start and gives
// nothing when no row fits, so an argument left out of the table is an ordinary case for the
// reader and not an error.
packed::View<ValueName> zh_value_names() { return {&value_name_at, value_name_count}; }

// Paragraphs after the help of a few commands; a command's paragraphs stand
// in this order.
constexpr std::array<Note, note_count> NOTES{{
    {"transcribe",
     "等待云端文件：transcribe 遇到同步盘还没下载好的文件时会等它下载。QUORVEL_CLOUD_WAIT_S 设定一直没有进展时最多再等多少秒，默认 120；写 0 表示不等待。",
     "Waiting for a cloud drive: transcribe waits for a file a cloud drive hasn't downloaded yet. QUORVEL_CLOUD_WAIT_S sets how many seconds to keep waiting while nothing is arriving. Default: 120; 0 refuses to wait at all."},
    {"transcribe",
     "加 --json 时的进度：标准错误里另有两种 JSON 行，一行一个对象。会议建好时输出一行 {\"session\": 会议的文件夹名}，从这时起就知道转写进哪场会议；等待云端文件下载时，每查看一次（约半秒）输出一行 {\"cloud\": {\"got\": 已下载的字节数, \"total\": 文件的字节数, \"waited_s\": 已经等了多少秒, \"limit_s\": 一直没有进展时最多等多少秒}}。加 --quiet 时这两种行都不输出。标准输出仍只有最后那一个 JSON 对象。",
     "Progress with --json: standard error also carries two kinds of JSON line, one object a line. Once the meeting exists, one line {\"session\": the meeting's folder name}, so you know from then on which meeting it is transcribing into. While waiting for a cloud drive to download the file, one line each time it looks, about every half second: {\"cloud\": {\"got\": bytes downloaded, \"total\": the file's size in bytes, \"waited_s\": seconds waited so far, \"limit_s\": how many seconds it keeps waiting while nothing is arriving}}. With --quiet, neither is printed. Standard output still has only the one JSON object at the end."},
    {"label",
     "记住声音：起名时会把这个人的声音记进这个会议库，以后的会议自己就能认出他。这需要这场会里有他说话的 30 秒，由他 3 到 20 秒长、听得清的句子凑成，更短、更长的句子不算；不够时名字照改，会议保存时再试一次。会议还在录或还在整理时起名，声音要等会议保存好、说话人重新分好以后再记。",
     "Remembering a voice: naming somebody also puts their voice in this library, so later meetings recognize them. That needs 30 seconds of them speaking in this meeting, made up of their clearly heard sentences 3 to 20 seconds long; shorter and longer ones don't count. With less than that the name still changes, and it is tried again when the meeting is saved. If you name someone while the meeting is still recording or being processed, their voice is remembered after it is saved and the speakers are worked out again."},
    {"submit",
     "结果的格式：summary 交 {\"summary\": 小结, \"background\": 背景, \"context\": 补充的资料}，小结是纯文本，中文至多 200 个字，英文至多 120 个词；background 至多 3 条，每条 {\"term\": 词条, \"text\": 说明, \"source\": 出处}，词条和说明不能为空，出处只在查过时写：查过的网页地址（http:// 或 https:// 开头），或 meeting: 加这个会议库里那场会的文件夹名。minutes 交 {\"corrections\": 改正, \"minutes\": 纪要, \"context\": 补充的资料, \"glossary\": 术语, \"echoes\": 回声}：corrections 每句一项 {\"id\": 句子编号, \"text\": 改正后的整句}，只列改了的句子，只改文字、不改时间或说话人，没有要改的就交 []；minutes 只含 summary、recap、next_steps 三部分，recap 的每条带 text 和 refs，next_steps 的每条带 todo、owner、due 和 refs，owner 与 due 会上没说时写 null，refs 至少引用一个逐字稿里的句子编号；glossary 每条 {\"spelling\": 写法, \"aliases\": [别名], \"note\": 备注}，写法不能为空，写法、别名和备注都不能含 | 或换行；echoes 列出回声的句子编号，回声指麦克风又录到一遍的对方声音，只收任务里标着 echo? 的句子，其他编号略去，其余内容仍会保存。translate 交 {\"summary\", \"recap\", \"next_steps\"}，条目与原来那份纪要一一对应：条数和顺序相同，每条引用的句子相同，提到的说话人编号也相同，次数可以不同。names 交 {\"guesses\": [{\"speaker\": 说话人编号, \"name\": 名字, \"refs\": [句子编号]}]}，只猜还没有名字的说话人，refs 至少一句，列出能看出他是谁的句子；同一位说话人只能出现一次；已经有名字的说话人、引用了逐字稿里没有的句子的那一条不收，其余照收。写下的是猜测，不是名字，确认后用 label 起名。background、context、glossary 与 echoes 可以不交，context 的格式见 quorvel context --help。提到人一律写成 {S3} 这样的说话人编号。外面包一层代码块也可以。有一处不合格时退出码是 2，--json 的 which 指出第一处不合格的字段。例外是 minutes 里的 context 与 glossary、summary 里的 context 与 background：这几处只略去不合格的地方，context 按字段略去，glossary 与 background 按条略去；纪要或小结和其余内容仍会保存，退出码是 0。--json 的 dropped 列出略去的每个字段或每一条，以及它所属的部分（part）和其中第一处不合格的字段（which）。",
     "What a result looks like: summary hands back {\"summary\": the summary, \"background\": background, \"context\": notes to add}, the summary plain text of at most 200 characters in Chinese or 120 words in English; background has at most 3 entries, each {\"term\": the term, \"text\": what it is, \"source\": where it was found}, term and text never empty, and source only when it was looked up: the address of a web page (starting http:// or https://), or meeting: followed by the folder name of a meeting in this library. minutes hands back {\"corrections\": …, \"minutes\": …, \"context\": …, \"glossary\": …, \"echoes\": …}: corrections has one {\"id\": sentence id, \"text\": the whole corrected sentence} per sentence that changed, only its words and never its time or speaker, and is [] when nothing needs correcting; minutes has only three parts — summary, recap, and next_steps — where each recap item has text and refs, each next step has todo, owner, due, and refs, owner and due are null when the meeting didn't say, and refs cite at least one sentence id from the transcript; glossary has one {\"spelling\": the spelling, \"aliases\": [misheard forms], \"note\": a note} per term, the spelling never empty and none of the three holding | or a line break; echoes lists the ids of sentences that are the other side's voice picked up again by the microphone, and only sentences marked echo? in the task can be listed. Any other id is left out, and everything else is still saved. translate hands back {\"summary\", \"recap\", \"next_steps\"} with the same items as the original minutes, in the same order, each citing the same sentence ids and naming the same speaker numbers as its original, though not necessarily as often. names hands back {\"guesses\": [{\"speaker\": speaker number, \"name\": the name, \"refs\": [sentence ids]}]}, only for speakers with no name yet, each speaker once, refs citing at least one sentence that shows who they are; a guess for a speaker who has a name, or citing a sentence the transcript doesn't have, is left out and the rest are kept. What it writes is a guess, not a name: confirm one with label. background, context, glossary and echoes may be left out; context's form is in quorvel context --help. People are written as speaker numbers such as {S3}. A code fence around it is fine. When something is wrong the exit code is 2 and --json's which names the first field that is. The exception is the context or glossary in minutes and the context or background in a summary. Only what is wrong in them is left out, field by field in the context and entry by entry in the glossary and the background; the minutes or the summary and everything else are saved, and the exit code is 0. --json's dropped lists each field or entry left out, with the part it belongs to (part) and the first field in it that is wrong (which)."},
    {"context",
     "资料的格式：一个 JSON 对象，每一项都可以没有。attendees 是参会人的列表，每人写名字，或写成带 name 的对象；agenda 是议程，一段文字或一个列表；terms 是这场会用到的术语，每条 {\"spelling\": 写法, \"aliases\": [别名], \"note\": 备注}，写法不能为空，写法、别名和备注都不能含 | 或换行，别名也不能含逗号；previous 是同一系列上一次会议的结论，一段文字；notes 是其他要交代的，一段文字。别的项照样保存，但不交给模型。不合格时退出码是 2，--json 的 which 指出第一处不合格的字段。",
     "The notes' form: one JSON object, every part of it optional. attendees lists who attends, each a name or an object with a name; agenda is a paragraph or a list; terms are the terms this meeting uses, each {\"spelling\": the spelling, \"aliases\": [misheard forms], \"note\": a note}, the spelling never empty, none of the three holding | or a line break and no alias holding a comma; previous is a paragraph on where the last meeting in the series got to; notes is anything else to know, a paragraph. Anything else is kept but not given to the model. When something is wrong the exit code is 2 and --json's which names the first field that is."},
    {"agents",
     "每个智能体一行，开头是 --try 要写的名称；加 --json 时还列出各自可选的模型和推理强度。版本太旧的智能体也会列出，并注明需要的版本。--try 的退出码：名称无效时是 2；智能体不在这台电脑上、版本太旧或无法使用时是 6，智能体说明了原因时一并显示。",
     "Each line starts with the name to use with --try. With --json, the answer also lists the models and reasoning effort levels each agent offers. An agent that's too old is listed too, with the version it needs. With --try, the exit code is 2 for an unknown name, and 6 when the agent isn't on this computer, is too old, or doesn't work; any reason the agent gives is shown."},
}};

// The tables are checked when the program is compiled: every text in both
// languages, one row per command and argument, and every value name and note
// for a command or argument that has a help text.
namespace {

// Tells the two checks below whether a command or argument has help. An empty `arg` asks for the
// command's own row, and both parts empty ask for the program's row, which exists. The match is
// exact: (\"delete\", \"sessions\") is found, (\"delete\", \"session\") is not. It is meant for
// constant evaluation; a call at run time would need the unpacked rows in the program as well as
// the packed ones.
constexpr bool has_text(std::string_view path, std::string_view arg) {
  // Goes over TEXT_ROWS and not over texts(), because the static_asserts need a constant
  // expression and neither texts() nor text_at is constexpr. It also means that the source rows
  // are what gets checked, before any packing.
  for (const Text& row : TEXT_ROWS)
    if (row.path == path && row.arg == arg) return true;
  // Reached for a misspelt path or id as well as for a row that was removed. The callers turn it
  // into a build that stops, so a stale name in another table can't get into the program.
  return false;
}

// Checks what the lookups rely on: each row has both languages, each path has the form the lookups
// are given, and no command and argument pair occurs twice. It returns at the first row that
// breaks a rule. It looks at rows on their own and in pairs, so it doesn't ask whether an
// argument's command has a row too, nor whether the Chinese and the English say the same; whoever
// edits a text has to keep those in step by hand.
constexpr bool texts_are_whole() {
  // Counts by index because the search for duplicates starts at the row after this one. The number
  // of comparisons grows with the square of the row count, and compilers limit how much work one
  // constant evaluation may do, so a table many times this size could reach that limit.
  for (std::size_t i = 0; i < TEXT_ROWS.size(); ++i) {
    // A reference into the table, so the row stays at hand for the inner loop without a copy.
    const Text& row = TEXT_ROWS[i];
    // Path and id may be empty, as in the first row, which is the program itself, so only the two
    // texts are tested. The test also catches a text_count that is too high: rows without an
    // initialiser are blank, and the first of them fails here. A row with one language left as
    // \"\" stops the build in the same way, so nobody is shown an empty help line.
    if (row.zh.empty() || row.en.empty()) return false;
    // A path is one command name, or a command and a sub-command.
    std::size_t spaces = 0;
    // Each comparison gives a bool that counts as 0 or 1, so the sum is the number of spaces: 0
    // for \"delete\" and for the empty path, 1 for \"people rename\", 2 for a path of three words.
    for (char c : row.path) spaces += c == ' ';
    // The count alone would let \"people \" or \" list\" pass, as each holds just one space; the
    // tests at both ends refuse them. Two spaces between the words are refused by the count. This
    // matters because row_of compares whole strings: a row with a stray space would never be
    // found, and its command would show no help. The empty path passes all three tests.
    if (spaces > 1 || row.path.starts_with(' ') || row.path.ends_with(' ')) return false;
    // Starting at i + 1 compares each pair of rows once and keeps a row from being compared with
    // itself. Both parts have to agree before it counts as a duplicate: \"session\" stands under
    // stop, status and many others, and those rows differ by path. A real duplicate has to be
    // refused because row_of stops at its first match, so the later text would sit in the table
    // and never be shown, and an edit to it would seem to do nothing.
    for (std::size_t j = i + 1; j < TEXT_ROWS.size(); ++j)
      if (TEXT_ROWS[j].path == row.path && TEXT_ROWS[j].arg == row.arg) return false;
  }
  // Also the answer for a table without rows, as neither loop would run.
  return true;
}

// Keeps the value names tied to the help texts: each must belong to an argument that has help,
// have a word to show and occur once. The tie goes one way only. An argument that takes a value
// but has no row here passes, and zh_value_name then gives nothing for it, so a new argument with
// a value needs its row added by hand.
constexpr bool value_names_are_known() {
  // By index again, for the same reason as in the check of the texts: the inner loop compares each
  // row only with those after it.
  for (std::size_t i = 0; i < VALUE_NAME_ROWS.size(); ++i) {
    // The three fields of this row are all used below: the word on its own, and path with id
    // twice, once against TEXT_ROWS and once against the rest of this table.
    const ValueName& row = VALUE_NAME_ROWS[i];
    // The test for an empty id isn't covered by has_text. A row such as (\"start\", \"\") names a
    // command, which has help, so has_text would accept it although a command has no value to
    // name. The same goes for a blank row left by a value_name_count that is too high: has_text
    // finds (\"\", \"\"), the program's own row, and only the tests for emptiness refuse it. They
    // come first, so has_text isn't even asked about such a row.
    if (row.zh.empty() || row.arg.empty() || !has_text(row.path, row.arg)) return false;
    // zh_value_name returns its first match, so a second row for the same argument would never be
    // used. The Chinese word isn't compared, and needn't be: many rows share the word for a
    // meeting, and two rows with the same path and id are refused even when their words agree.
    for (std::size_t j = i + 1; j < VALUE_NAME_ROWS.size(); ++j)
      if (VALUE_NAME_ROWS[j].path == row.path && VALUE_NAME_ROWS[j].arg == row.arg) return false;
  }
  // Reached once every row has a word, a known argument and no twin further down.
  return true;
}

// A note belongs to a whole command, so it is looked up with an empty id, and a path that names no
// command with help fails. Unlike the two checks above, this one has no search for duplicates, and
// must not get one: transcribe has two notes on purpose of the table's form, and notes_of joins
// them in the order they stand.
constexpr bool notes_are_known() {
  // Both languages are required, since notes_of appends whichever one is asked for and an empty
  // one would leave a bare gap between two paragraphs. A note_count that is too high is caught
  // here as well: the blank row has an empty path, which has_text accepts as the program itself,
  // but its texts are empty.
  for (const Note& note : NOTES)
    if (note.zh.empty() || note.en.empty() || !has_text(note.path, "")) return false;
  // Says only that each note has its command and both texts. That the two languages describe the
  // same fields and exit codes is left to whoever edits them.
  return true;
}

// The checks are assertions so that a bad table stops the build and costs the running program
// nothing. No message is given, so the compiler's error names just the function; the rules to
// compare the last edit with are the returns of false inside it. The usual causes are a copied row
// whose id wasn't changed, and a count that doesn't fit the rows.
static_assert(texts_are_whole());
// Fails when an argument is renamed or removed in TEXT_ROWS alone. For instance, changing the id
// \"key_env\" there without changing it in VALUE_NAME_ROWS stops the build here, while
// texts_are_whole still passes. Both tables have to change in one step.
static_assert(value_names_are_known());
// Fails when a command is renamed or loses its own row while a note still carries the old path.
// Removing only one of its arguments doesn't matter here, because notes hang on the command.
static_assert(notes_are_known());

}  // namespace

namespace {

// The strings are matched to the members of Words by position, and a swap of two would still
// compile, so keep the order of both languages in step. The first is a page layout: its names in
// braces are placeholders and must not be translated. It writes the usage heading out in Chinese,
// with a full-width colon, where the English layout has a placeholder for it. The same word fills
// the second and third places, as Chinese has no capital form to set them apart. The last string
// is the separator that formats() puts between items, with no space around it.
constexpr Words zh_words{
    "{before-help}{about-with-newline}\n用法：{usage}\n\n{all-args}{after-help}",
    "命令",
    "命令",
    "参数",
    "选项",
    "显示这条命令的用法",
    "打印版本号",
    "、",
};

// Here the second and third strings differ, a heading and a word in capitals, so the two places
// can't be merged even though they agree in Chinese. The separator carries its own space, because
// formats() adds nothing to it: A and B become \"A, B\". The placeholders in the layout are not
// among those that filled and sized replace, so those functions would leave them as they are.
constexpr Words en_words{
    "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}",
    "Commands",
    "COMMAND",
    "Arguments",
    "Options",
    "Print help",
    "Print version",
    ", ",
};

// The place in the list is the exit code, counted from 0, and exit_codes prints it from the index.
// A meaning put in the middle would therefore renumber all that follow; a new code belongs at the
// end, in both languages. The heading brings its own full-width colon, as exit_codes adds only
// line feeds and indents around it. These strings are in none of the static_asserts above, so a
// wrong order isn't noticed by the build.
constexpr ExitCodes zh_exit_codes{
    "退出码：",
    {{
        "完成",
        "其他错误，或者你中途打断了（已录制的内容都已保存）",
        "命令或设置写错了",
        "当前状态不允许（例如已经在录制）",
        "缺少权限",
        "模型缺失或损坏",
        "生成纪要失败（已排队，运行 quorvel doctor 会再试），或无法连接服务、密钥不对、反馈没发出去（已存成文件）",
        "这场会议的文件夹损坏，或正被其他程序占用",
    }},
};

// Has to follow the Chinese list place by place, so that a code means the same in both. Help texts
// above quote some of these numbers in their sentences: a part that can't be downloaded gives 5, a
// failed connection test gives 6, a missing agreement gives 4 and a rejected result gives 2.
// Changing what a code means therefore also means going through those sentences and the notes, in
// both languages.
constexpr ExitCodes en_exit_codes{
    "Exit codes:",
    {{
        "done",
        "something else went wrong, or you interrupted it (whatever was recorded is saved)",
        "the command line or a setting was wrong",
        "not allowed right now (a meeting is already recording, say)",
        "a permission is missing",
        "a model is missing or damaged",
        "generating the minutes failed (queued; quorvel doctor tries it again), or the service couldn't be reached, the key was wrong, or the report wasn't sent (saved as a file)",
        "this meeting's folder is damaged or in use elsewhere",
    }},
};

// A longer text for glossary, reached through glossary_long and kept apart from the command's row
// in TEXT_ROWS. text_of doesn't return it, so a placeholder such as {formats} written here would
// not be filled on that path. It also lies outside the compile-time checks, which read only the
// three tables.
constexpr std::string_view zh_glossary_long =
    "查看、添加或删除会议库术语表里的条目。每条是一个写法、它常被听错成的写法和备注。识别时会优先认出写法这一列（含有数字、符号或生僻字的除外）；要用在一场会上，在会议结束或开始转写之前加进去。小结和纪要也按这里的写法来写";
// Carries the same three points as the Chinese: what an entry holds, which spellings recognition
// can't listen for, and that an entry has to be added before the meeting ends or transcribing
// starts to count for it. The short glossary row says less, so a change in how the glossary
// behaves has to be made in that row and in both of these.
constexpr std::string_view en_glossary_long =
    "Show the library's glossary, or add or remove an entry. Each entry is a spelling, the ways it gets misheard, and a note. Speech recognition listens for the spellings (except ones that contain numbers, symbols, or unusual characters); to have it work for a meeting, add them before the meeting ends or before transcribing starts. Summaries and minutes use these spellings too";

}  // namespace

// There is no third case: any language that isn't Chinese gets the English words, so the call
// can't fail. Both choices are constants of the same type, so the expression names one of them
// directly and no temporary is made. The reference stays good for the whole run, and formats() can
// keep a view of the separator from it.
const Words& words(Lang lang) { return lang.is_zh() ? zh_words : en_words; }

// Chooses in the same way and returns a reference that stays good for the whole run. exit_codes
// takes both the heading and the meanings from this one table, so the two can't come from
// different languages.
const ExitCodes& exit_code_words(Lang lang) { return lang.is_zh() ? zh_exit_codes : en_exit_codes; }

// Returns a view by value where the two functions above return references, since the text is a
// single string. It refers to a string literal, so it never expires and the caller has nothing to
// free.
std::string_view glossary_long(Lang lang) { return lang.is_zh() ? zh_glossary_long : en_glossary_long; }

}  // namespace quorvel::strings::help
